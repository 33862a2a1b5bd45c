#include "action_write_qvx.h"

#include "plugin/action_support.h"
#include "plugin/param_xml.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"

namespace {
plugin::IconCache icon;
}

ActionWriteQVX::ActionWriteQVX(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 2;
    m_nbInputPins = 2;
    m_displayGroup = 2;
    const Params defaults;
    params.common.load(node, "elapsedDateUnit", 3);
    params.tableName = params::text(node, "tableName");
    params.splitVar = params::text(node, "splitVar");
    params.qlikDateFormat = params::text(node, "qlikDateFormat", defaults.qlikDateFormat);
    params.qlikTimeFormat = params::text(node, "qlikTimeFormat", defaults.qlikTimeFormat);
    params.timeFormat = params::text(node, "timeFormat", defaults.timeFormat);
    params.blockSize = params::integer(node, "blockSize", 1);
    params.useBlock = params::boolean(node, "useBlock", false);
    params.advancedNaming = params::boolean(node, "advancedNaming", false);
    params.emptyFile = params::boolean(node, "emptyFile", false);
    params.split = params::integer(node, "split", 0);
    params.timeCols = params::list(node, "Time");
    params.timeETCols = params::list(node, "TimeET");
    params.dualIntStringCols = params::list(node, "DualIntString");
    params.dualDoubleStringCols = params::list(node, "DualDoubleString");
}

ActionWriteQVX::~ActionWriteQVX() = default;

ActionItem *ActionWriteQVX::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionWriteQVX(node, globals);
}

QPixmap ActionWriteQVX::getIcon(int size)
{
    return renderSVG(size, QStringLiteral(":/TessarilTableau/writeQVX.svg"), icon.pixmap);
}

QString ActionWriteQVX::getDescription() const
{
    return QStringLiteral("Write a QVX file for dataset exportation to Qlik");
}

void ActionWriteQVX::showHelp()
{
    openHelp(QStringLiteral("5_27_17_write_qlikview_qvx"), QString());
}

QStringList ActionWriteQVX::getKeywords() const
{
    static const QStringList words{QStringLiteral("out"),    QStringLiteral("write"), QStringLiteral("qvx"),
                                   QStringLiteral("qvd"),    QStringLiteral("qlik"),  QStringLiteral("save"),
                                   QStringLiteral("output"), QStringLiteral("export"), QStringLiteral("file")};
    return words;
}

void ActionWriteQVX::saveParameters(QTextStream &out)
{
    const Params defaults;
    WriterOptions &c = params.common;
    saveAI(out, "writeQVX", 2.69);
    params::putFlag(out, "checkNameCollision", c.checkNameCollision, true);
    params::putFlag(out, "createDir", c.createDir, false);
    params::putFlag(out, "useBlock", params.useBlock, false);
    params::putFlag(out, "emptyFile", params.emptyFile, false);
    params::putIfNot(out, "blockSize", params.blockSize, 1);
    params::putFlag(out, "writeAllColumns", c.writeAllColumns, true);
    params::putFlag(out, "writeAllRows", c.writeAllRows, true);
    params::putIfNot(out, "testCol", c.testCol);
    params::putIfNot(out, "testValue", c.testValue);
    params::putIfNot(out, "dateTimeFormat", c.dateTimeFormat);
    params::putIfNot(out, "timeFormat", params.timeFormat, defaults.timeFormat);
    params::putIfNot(out, "dtft", c.dtft, 0);
    params::putIfNot(out, "elapsedDateTimeUnit", c.elapsedDateTimeUnit, 2);
    params::putIfNot(out, "refDateTime", c.refDateTime);
    params::putIfNot(out, "dateFormat", c.dateFormat);
    params::putIfNot(out, "dft", c.dft, 0);
    params::putIfNot(out, "elapsedDateUnit", c.elapsedDateUnit, 3);
    params::putIfNot(out, "refDate", c.refDate);
    params::putIfNot(out, "split", params.split, 0);
    params::putIfNot(out, "splitVar", params.splitVar);
    params::putFlag(out, "advancedNaming", params.advancedNaming, false);
    params::putIfNot(out, "qlikDateFormat", params.qlikDateFormat, defaults.qlikDateFormat);
    params::putIfNot(out, "qlikTimeFormat", params.qlikTimeFormat, defaults.qlikTimeFormat);
    if (m_globals)
        c.fileName = m_globals->contractFile(c.fileName);
    params::put(out, "filename", c.fileName);
    if (!params.tableName.isEmpty()) {
        params::put(out, "tableName", params.tableName);
    }
    out << '>';
    params::putList(out, "ToWrite", c.toWrite);
    params::putList(out, "DateTime", c.dateTimeCols);
    params::putList(out, "DateTimeET", c.dateTimeETCols);
    params::putList(out, "Time", params.timeCols);
    params::putList(out, "TimeET", params.timeETCols);
    params::putList(out, "Date", c.dateCols);
    params::putList(out, "DateET", c.dateETCols);
    params::putList(out, "DualIntString", params.dualIntStringCols);
    params::putList(out, "DualDoubleString", params.dualDoubleStringCols);
    out << "\n</writeQVX>\n";
}

void ActionWriteQVX::setRunRoutine()
{
    installRunRoutine(&ActionWriteQVX::run);
}

bool ActionWriteQVX::init()
{
    return plugin::failNotAvailable(this);
}

bool ActionWriteQVX::run()
{
    return true;
}

bool ActionWriteQVX::close()
{
    return ActionItem::close();
}
