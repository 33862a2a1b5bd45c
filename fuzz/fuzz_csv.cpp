// readCSV on a file of the input, in one of its encodings.
#include "fuzz_support.h"

#include "tessaril/action_registry.h"
#include "tessaril/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSetUp();
    static ActionRegistry *registry = [] {
        auto *r = new ActionRegistry;
        r->addHostActions();
        return r;
    }();
    // A first byte of 1 to 5 names an encoding and is not part of the file;
    // text never starts so, and the seeds stay as they are.
    static const char *const encodings[] = {"Latin-1", "Windows-1252", "UTF-16", "UTF-16BE", "UTF-8"};
    QByteArray encoding;
    if (size > 0 && data[0] >= 1 && data[0] <= 5) {
        encoding = QByteArray(" encoding='") + encodings[data[0] - 1] + "'";
        ++data;
        --size;
    }
    const QString path = inputFile(data, size, ".csv");
    Graph g(registry);
    QString error;
    const QByteArray xml = "<graph><readCSV id='1' fileName='" + path.toUtf8() + "'" + encoding + "/></graph>";
    if (!g.loadText(xml, QString(), &error))
        return 0;
    g.addAction(new DropSink, 2);
    g.link(1, 0, 2, 0, nullptr);
    g.run();
    return 0;
}
