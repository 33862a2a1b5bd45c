#include "action_write_hyper.h"

#include "plugin/action_support.h"
#include "plugin/param_xml.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"

namespace {
plugin::IconCache icon;
}

ActionWriteHyper::ActionWriteHyper(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 2;
    m_nbInputPins = 1;
    m_displayGroup = 2;
    const Params defaults;
    params.common.load(node, "elapsedTimeUnit", 2);
    params.tableName = params::text(node, "tableName", defaults.tableName);
    params.schema = params::text(node, "schema", defaults.schema);
    params.mode = params::integer(node, "mode", 0);
    params.rowBuffSz = params::integer(node, "rowBuffSz", defaults.rowBuffSz);
    params.spatialCols = params::list(node, "Spatial");
}

ActionWriteHyper::~ActionWriteHyper() = default;

ActionItem *ActionWriteHyper::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionWriteHyper(node, globals);
}

QPixmap ActionWriteHyper::getIcon(int size)
{
    return renderSVG(size, QStringLiteral(":/TessarilTableau/tableauWrite.svg"), icon.pixmap);
}

QString ActionWriteHyper::getDescription() const
{
    return QStringLiteral("Write a Hyper file for dataset exportation to Tableau");
}

void ActionWriteHyper::showHelp()
{
    openHelp(QStringLiteral("5_27_16_create_tableau_hyper_fi"), QString());
}

QStringList ActionWriteHyper::getTags() const
{
    static const QStringList tags{QStringLiteral("Uncommon")};
    return tags;
}

QStringList ActionWriteHyper::getKeywords() const
{
    static const QStringList words{QStringLiteral("out"),     QStringLiteral("write"),  QStringLiteral("hyper"),
                                   QStringLiteral("tableau"), QStringLiteral("save"),   QStringLiteral("output"),
                                   QStringLiteral("export"),  QStringLiteral("file")};
    return words;
}

void ActionWriteHyper::saveParameters(QTextStream &out)
{
    const Params defaults;
    WriterOptions &c = params.common;
    saveAI(out, "WriteHyper", 2.22);
    params::putIfNot(out, "tableName", params.tableName, defaults.tableName);
    params::putIfNot(out, "schema", params.schema, defaults.schema);
    params::putIfNot(out, "mode", params.mode, 0);
    if (m_globals)
        c.fileName = m_globals->contractFile(c.fileName);
    params::putIfNot(out, "filename", c.fileName);
    params::putIfNot(out, "rowBuffSz", params.rowBuffSz, defaults.rowBuffSz);
    params::putFlag(out, "checkNameCollision", c.checkNameCollision, true);
    params::putFlag(out, "createDir", c.createDir, false);
    params::putFlag(out, "writeAllColumns", c.writeAllColumns, true);
    params::putFlag(out, "writeAllRows", c.writeAllRows, true);
    params::putIfNot(out, "testCol", c.testCol);
    params::putIfNot(out, "testValue", c.testValue);
    params::putIfNot(out, "dateFormat", c.dateFormat);
    params::putIfNot(out, "dateTimeFormat", c.dateTimeFormat);
    params::putIfNot(out, "dft", c.dft, 0);
    params::putIfNot(out, "dtft", c.dtft, 0);
    params::putIfNot(out, "elapsedTimeUnit", c.elapsedDateUnit, 2);
    params::putIfNot(out, "elapsedDateTimeUnit", c.elapsedDateTimeUnit, 2);
    params::putIfNot(out, "refDate", c.refDate);
    params::putIfNot(out, "refDateTime", c.refDateTime);
    out << '>';
    params::putList(out, "ToWrite", c.toWrite);
    params::putList(out, "Date", c.dateCols);
    params::putList(out, "DateTime", c.dateTimeCols);
    params::putList(out, "DateET", c.dateETCols);
    params::putList(out, "DateTimeET", c.dateTimeETCols);
    params::putList(out, "Spatial", params.spatialCols);
    out << "\n</WriteHyper>\n";
}

void ActionWriteHyper::setRunRoutine()
{
    installRunRoutine(&ActionWriteHyper::run);
}

bool ActionWriteHyper::init()
{
    return plugin::failNotAvailable(this);
}

bool ActionWriteHyper::run()
{
    return true;
}

bool ActionWriteHyper::close()
{
    return ActionItem::close();
}
