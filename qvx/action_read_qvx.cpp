#include "action_read_qvx.h"

#include "plugin/action_support.h"
#include "plugin/param_xml.h"

#include "tessaril/global_parameters.h"
#include "tessaril/host_helpers.h"

#include <QSettings>

namespace {
plugin::IconCache icon;
}

ActionReadQVX::ActionReadQVX(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 1;
    m_nbInputPins = 0;
    m_displayGroup = 0;
    params.fileName = params::text(node, "fileName");
    params.bufferSize = params::integer(node, "bufferSize", 1);
    params.convertorPath = params::text(node, "convertorPath");
    if (params.convertorPath.isEmpty())
        params.convertorPath = QSettings(QStringLiteral("Orvo"), QStringLiteral("Tessaril"))
                                   .value(QStringLiteral("QVD2QVXPath"))
                                   .toString();
    params.convertorOptions = params::integer(node, "convertorOptions", 0);
}

ActionReadQVX::~ActionReadQVX() = default;

ActionItem *ActionReadQVX::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionReadQVX(node, globals);
}

QPixmap ActionReadQVX::getIcon(int size)
{
    return renderSVG(size, QStringLiteral(":/TessarilTableau/readQVX.svg"), icon.pixmap);
}

QString ActionReadQVX::getDescription() const
{
    return QStringLiteral("Read a QVX file from Qlik");
}

void ActionReadQVX::showHelp()
{
    openHelp(QStringLiteral("5_2_23_read_qvx"), QString());
}

QStringList ActionReadQVX::getFileTypes() const
{
    static const QStringList types{QStringLiteral("qvx"), QStringLiteral("qvd")};
    return types;
}

QStringList ActionReadQVX::getTags() const
{
    static const QStringList tags{QStringLiteral("Uncommon")};
    return tags;
}

QStringList ActionReadQVX::getKeywords() const
{
    static const QStringList words{QStringLiteral("in"),   QStringLiteral("read"),   QStringLiteral("qvx"),
                                   QStringLiteral("qvd"),  QStringLiteral("qlik"),   QStringLiteral("load"),
                                   QStringLiteral("input"), QStringLiteral("import"), QStringLiteral("file")};
    return words;
}

void ActionReadQVX::saveParameters(QTextStream &out)
{
    saveAI(out, "readQVX", 2.08);
    if (m_globals)
        params.fileName = m_globals->contractFile(params.fileName);
    params::put(out, "fileName", params.fileName);
    params::putIfNot(out, "bufferSize", params.bufferSize, 1);
    params::put(out, "convertorPath", params.convertorPath);
    params::putIfNot(out, "convertorOptions", params.convertorOptions, 0);
    out << "/>\n";
}

void ActionReadQVX::setRunRoutine()
{
    installRunRoutine(&ActionReadQVX::run);
}

bool ActionReadQVX::init()
{
    return plugin::failNotAvailable(this);
}

bool ActionReadQVX::run()
{
    return true;
}

bool ActionReadQVX::close()
{
    return ActionItem::close();
}
