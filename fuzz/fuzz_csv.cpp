// readCSV on a file of the input.
#include "fuzz_support.h"

#include "tessaril/action_registry.h"
#include "tessaril/graph.h"

// Runs the input as a CSV file through a two-action graph: the loaded reader has id 1, and the
// sink linked to it pulls the rows. The registry is built once and reused by later calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSetUp();
    static ActionRegistry *registry = [] {
        auto *r = new ActionRegistry;
        r->addHostActions();
        return r;
    }();
    const QString path = inputFile(data, size, ".csv");
    Graph g(registry);
    QString error;
    const QByteArray xml = "<graph><readCSV id='1' fileName='" + path.toUtf8() + "'/></graph>";
    if (!g.loadText(xml, QString(), &error))
        return 0;
    g.addAction(new DropSink, 2);
    g.link(1, 0, 2, 0, nullptr);
    g.run();
    return 0;
}
