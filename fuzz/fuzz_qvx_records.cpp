// Whole QVX files through readQVX: header, decoders, block padding, and
// counts that run past the end of the input.
#include "fuzz_support.h"

#include "qvx/action_read_qvx.h"

#include "tessaril/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSetUp();
    const QString path = inputFile(data, size, ".qvx");
    Graph g;
    const QByteArray xml = "<readQVX fileName='" + path.toUtf8() + "'/>";
    g.addAction(new ActionReadQVX(XMLNode::parseString(xml, "readQVX"), nullptr), 1);
    g.addAction(new DropSink, 2);
    g.link(1, 0, 2, 0, nullptr);
    g.run();
    return 0;
}
