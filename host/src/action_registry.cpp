/*
 * Keeps one prototype action per class name and makes new actions by asking the prototype for its
 * createFromXML. Prototypes come from the host itself and from plug-in libraries, and both kinds
 * go through add, so look-ups do not tell them apart. The prototypes have no globals of their own;
 * create passes those of the new action.
 */
#include "tessaril/action_registry.h"

#include "read_csv.h"
#include "write_csv.h"

#include "tessaril/action_item.h"
#include "tessaril/plugin_interface.h"

#include <QDir>
#include <QLibrary>
#include <QObject>

ActionRegistry::ActionRegistry() = default;
ActionRegistry::~ActionRegistry() = default;

void ActionRegistry::addHostActions()
{
    add(std::make_unique<ActionReadCSV>(XMLNode::emptyNode(), nullptr));
    add(std::make_unique<ActionWriteCSV>(XMLNode::emptyNode(), nullptr));
}

// The registry takes ownership. A second prototype of the same class name replaces and deletes the
// first, so a pointer got from prototype() must not be kept across an add.
void ActionRegistry::add(std::unique_ptr<ActionItem> prototype)
{
    const QString name = QString::fromUtf8(prototype->getClassName());
    m_prototypes[name] = std::move(prototype);
}

QStringList ActionRegistry::loadPlugins(const QString &folder)
{
    QStringList problems;
    const QDir dir(folder);
    // Sorted by name, so that when two plug-ins offer the same class name, the later file name
    // wins. A plug-in that fails adds its message and the others are still loaded.
    const QStringList files = dir.entryList({QStringLiteral("*.so")}, QDir::Files, QDir::Name);
    for (const QString &f : files) {
        const QString why = loadPlugin(dir.filePath(f));
        if (!why.isEmpty())
            problems << why;
    }
    return problems;
}

QString ActionRegistry::loadPlugin(const QString &path)
{
    // Plug-ins stay loaded for the life of the process (their actions and
    // the libraries they load keep pointers into them): QLibrary's
    // destructor does not unload, and unload() is never called.
    QLibrary library(path);
    QLibrary *lib = &library;
    if (!lib->load())
        return QStringLiteral("cannot load plug-in '%1': %2").arg(path, lib->errorString());
    using VerificationFn = const char *(*)();
    using InstanceFn = QObject *(*)();
    auto verification = reinterpret_cast<VerificationFn>(lib->resolve("qt_plugin_query_verification_data"));
    auto instance = reinterpret_cast<InstanceFn>(lib->resolve("qt_plugin_instance"));
    if (!verification || !instance)
        return QStringLiteral("'%1' is not a plug-in: it lacks the plug-in entry points").arg(path);
    // Looked at before instance() is called, so no root object is asked of a library whose text is
    // not recognised. A null text becomes an empty array and is refused.
    const QByteArray data(verification());
    if (!data.startsWith("pattern=QT_PLUGIN_VERIFICATION_DATA\n") || !data.contains("\nversion="))
        return QStringLiteral("'%1' is not a plug-in: its verification data is not understood").arg(path);
    QObject *root = instance();
    // qt_metacast returns the address of the interface part as a void pointer, which need not be
    // the address of root itself.
    auto *iface = root ? static_cast<TessarilPluginInterface *>(root->qt_metacast(TessarilPluginInterface_iid))
                       : nullptr;
    if (!iface)
        return QStringLiteral("'%1' does not offer the interface " TessarilPluginInterface_iid).arg(path);
    // The first null ends the catalogue, so a plug-in's indexes must run from 0 without gaps. With
    // flags 0, deprecated actions are registered too.
    for (int i = 0;; ++i) {
        ActionItem *a = iface->createAction(i, 0);
        if (!a)
            break;
        add(std::unique_ptr<ActionItem>(a));
    }
    return QString();
}

const ActionItem *ActionRegistry::prototype(const QString &className) const
{
    auto it = m_prototypes.find(className);
    return it == m_prototypes.end() ? nullptr : it->second.get();
}

ActionItem *ActionRegistry::create(const QString &className, const XMLNode &node, GlobalParameters *globals) const
{
    auto it = m_prototypes.find(className);
    return it == m_prototypes.end() ? nullptr : it->second->createFromXML(node, globals);
}

QStringList ActionRegistry::classNames() const
{
    QStringList out;
    for (const auto &p : m_prototypes)
        out << p.first;
    return out;
}
