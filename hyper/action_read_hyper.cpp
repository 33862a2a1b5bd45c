#include "action_read_hyper.h"

#include "plugin/action_support.h"
#include "plugin/param_xml.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"

namespace {
plugin::IconCache icon;
}

ActionReadHyper::ActionReadHyper(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 1;
    m_nbInputPins = 0;
    m_displayGroup = 0;
    const Params defaults;
    params.fileName = params::text(node, "fileName");
    params.schemaName = params::text(node, "schemaName", defaults.schemaName);
    params.tableName = params::text(node, "tableName", defaults.tableName);
    params.sql = params::text(node, "sql", defaults.sql);
    if (const char *limit = node.getAttribute("limit"))
        params.limit = QByteArray(limit).toUInt();
    params.millis = params::boolean(node, "millis", false);
}

ActionReadHyper::~ActionReadHyper() = default;

ActionItem *ActionReadHyper::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionReadHyper(node, globals);
}

QPixmap ActionReadHyper::getIcon(int size)
{
    return renderSVG(size, QStringLiteral(":/TessarilTableau/tableauRead.svg"), icon.pixmap);
}

QString ActionReadHyper::getDescription() const
{
    return QStringLiteral("Read a Hyper file for dataset importation from Tableau");
}

void ActionReadHyper::showHelp()
{
    openHelp(QStringLiteral("5_2_27_tableau_hyper_file_read"), QString());
}

QStringList ActionReadHyper::getFileTypes() const
{
    static const QStringList types{QStringLiteral("hyper")};
    return types;
}

QStringList ActionReadHyper::getTags() const
{
    static const QStringList tags{QStringLiteral("Uncommon")};
    return tags;
}

QStringList ActionReadHyper::getKeywords() const
{
    static const QStringList words{QStringLiteral("in"),    QStringLiteral("read"),   QStringLiteral("hyper"),
                                   QStringLiteral("tableau"), QStringLiteral("load"), QStringLiteral("input"),
                                   QStringLiteral("import"), QStringLiteral("file")};
    return words;
}

void ActionReadHyper::saveParameters(QTextStream &out)
{
    const Params defaults;
    saveAI(out, "ReadHyper", 3.24);
    params::putIfNot(out, "schemaName", params.schemaName, defaults.schemaName);
    params::putIfNot(out, "tableName", params.tableName, defaults.tableName);
    if (m_globals)
        params.fileName = m_globals->contractFile(params.fileName);
    params::putIfNot(out, "fileName", params.fileName);
    params::putIfNot(out, "sql", params.sql, defaults.sql);
    params::putIfNot(out, "limit", qint64(params.limit), 0);
    params::putFlag(out, "millis", params.millis, false);
    out << "/>\n";
}

void ActionReadHyper::setRunRoutine()
{
    installRunRoutine(&ActionReadHyper::run);
}

bool ActionReadHyper::init()
{
    return plugin::failNotAvailable(this);
}

bool ActionReadHyper::run()
{
    return true;
}

bool ActionReadHyper::close()
{
    return ActionItem::close();
}
