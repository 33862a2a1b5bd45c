// The graph-file loader and every action's createFromXML, then saving.
#include "fuzz_support.h"

#include "plugin/plugin_entry.h"

#include "tessaril/action_registry.h"
#include "tessaril/graph.h"

// Loads the input as graph text and, only if that succeeds, serialises it again; the graph is
// never run. The registry, built on the first call, holds the host's actions and five plug-in
// prototypes, and must outlive each Graph using it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSetUp();
    static ActionRegistry *registry = [] {
        auto *r = new ActionRegistry;
        r->addHostActions();
        auto *iface = static_cast<TessarilPluginInterface *>(qt_plugin_instance()->qt_metacast("TessarilPluginInterface/1.0"));
        for (int i = 0; i < 5; ++i)
            r->add(std::unique_ptr<ActionItem>(iface->createAction(i, 0)));
        return r;
    }();
    Graph g(registry);
    QString error;
    if (g.loadText(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)), QStringLiteral("/nonexistent"), &error))
        g.saveText();
    return 0;
}
