// The QVD reader of qvd2qvx: header, symbol tables and the bit-packed index.
#include "fuzz_support.h"

#include "qvd_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSetUp();
    const QString path = inputFile(data, size, ".qvd");
    QvdFile qvd;
    QString error;
    if (!qvd.open(path, &error))
        return 0;
    std::vector<QvdSymbol> symbols;
    for (size_t i = 0; i < qvd.fields.size(); ++i)
        if (!qvd.readSymbols(int(i), &symbols, &error))
            return 0;
    long rows = 0;
    qvd.readRows([&](const std::vector<qint64> &) { return ++rows < 1000000; }, &error);
    return 0;
}
