// The QVD reader of qvd2qvx and its conversion: header, symbol tables, the
// bit-packed index and the QVX bytes of every row.
#include "fuzz_support.h"

#include "qvd/qvd_converter.h"
#include "qvd/qvd_file.h"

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

    // Both kinds of columns, from the same input; a few MiB of rows show
    // what a table does (one whose records take no bytes can be endless).
    QvdConverter converter(&qvd);
    if (!converter.prepare(size % 2 == 1, &error))
        return 0;
    size_t written = 0;
    converter.run(
        1,
        [&written](const char *, size_t n, QString *e) {
            written += n;
            if (written < (size_t(4) << 20))
                return true;
            *e = QStringLiteral("enough");
            return false;
        },
        &error);
    return 0;
}
