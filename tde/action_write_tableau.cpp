#include "action_write_tableau.h"

#include "plugin/action_support.h"
#include "plugin/param_xml.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"

namespace {
plugin::IconCache icon;
}

ActionWriteTableau::ActionWriteTableau(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 3;
    m_nbInputPins = 1;
    m_displayGroup = 2;
    params.common.load(node, "elapsedTimeUnit", 2);
    // Documents older than 1.7 were written when the TDE engine was the
    // only one; newer ones default to Hyper.
    const int engineDefault = !globals || globals->documentVersion() >= 1.7 ? 1 : 0;
    params.engine = params::integer(node, "engine", engineDefault);
    params.mode = params::integer(node, "mode", 0);
    params.spatialCols = params::list(node, "Spatial");
}

ActionWriteTableau::~ActionWriteTableau() = default;

ActionItem *ActionWriteTableau::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionWriteTableau(node, globals);
}

QPixmap ActionWriteTableau::getIcon(int size)
{
    static const QPixmap source(QStringLiteral(":/TessarilTableau/tableauWrite.png"));
    return resizeIcon(size, source, icon.pixmap);
}

QString ActionWriteTableau::getDescription() const
{
    return QStringLiteral("(deprecated) Write a Hyper or TDE file for exportation to Tableau");
}

void ActionWriteTableau::showHelp()
{
    openHelp(QStringLiteral("5_26_4_create_old_tableau_hyper"), QString());
}

QStringList ActionWriteTableau::getKeywords() const
{
    static const QStringList words{QStringLiteral("out"),     QStringLiteral("write"), QStringLiteral("hyper"),
                                   QStringLiteral("tde"),     QStringLiteral("tableau"), QStringLiteral("save"),
                                   QStringLiteral("output"),  QStringLiteral("export"), QStringLiteral("file")};
    return words;
}

void ActionWriteTableau::saveParameters(QTextStream &out)
{
    WriterOptions &c = params.common;
    saveAI(out, "writeTDE", 2.08);
    params::putIfNot(out, "engine", params.engine, 1);
    params::putIfNot(out, "mode", params.mode, 0);
    c.saveSelection(out);
    params::putIfNot(out, "refDate", c.refDate);
    params::putIfNot(out, "refDateTime", c.refDateTime);
    params::putIfNot(out, "dft", c.dft, 0);
    params::putIfNot(out, "dtft", c.dtft, 0);
    params::putIfNot(out, "elapsedTimeUnit", c.elapsedDateUnit, 2);
    params::putIfNot(out, "elapsedDateTimeUnit", c.elapsedDateTimeUnit, 2);
    if (m_globals)
        c.fileName = m_globals->contractFile(c.fileName);
    params::put(out, "filename", c.fileName);
    out << '>';
    c.saveTableauLists(out, params.spatialCols);
    out << "</writeTDE>\n";
}

void ActionWriteTableau::setRunRoutine()
{
    installRunRoutine(&ActionWriteTableau::run);
}

bool ActionWriteTableau::init()
{
    return plugin::failNotAvailable(this);
}

bool ActionWriteTableau::run()
{
    return true;
}

bool ActionWriteTableau::close()
{
    return ActionItem::close();
}
