// qvd2qvx speed and memory on a generated QVD file of a dozen columns, next
// to the floor, a plain write() of as many bytes as the QVX output has.
//
//   bench_qvd_convert [ROWS] [FOLDER]   (runs the qvd2qvx beside it)

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Column {
    const char *name;
    int symbols;   // distinct values
    int type;      // symbol type: 1 int, 2 double, 4 text, 5 int+text, 6 double+text
};

const Column columns[] = {
    {"id_mod", 100000, 1}, {"amount", 50000, 2}, {"price", 2000, 2}, {"customer", 20000, 4},
    {"product", 5000, 4},  {"city", 300, 4},     {"day", 3650, 5},    {"ratio", 1000, 6},
    {"qty", 100, 1},       {"flag", 2, 4},       {"region", 12, 4},   {"code", 9000, 5},
};

int bitsFor(int n)
{
    int b = 0;
    while ((1 << b) < n)
        ++b;
    return b;
}

void writeQvd(const QString &path, long rows)
{
    QByteArray symbols;
    QString fields;
    int bitOffset = 0;
    std::vector<int> widths, offsets;
    for (const Column &c : columns) {
        const qsizetype start = symbols.size();
        for (int s = 0; s < c.symbols; ++s) {
            symbols += char(c.type);
            if (c.type == 1 || c.type == 5) {
                const int32_t v = c.type == 5 ? 40000 + s : s * 3;
                symbols.append(reinterpret_cast<const char *>(&v), 4);
            }
            if (c.type == 2 || c.type == 6) {
                const double v = s * 0.25 + 0.125;
                symbols.append(reinterpret_cast<const char *>(&v), 8);
            }
            if (c.type >= 4) {
                symbols += QByteArray(c.name) + '-' + QByteArray::number(s * 7919 % 100003);
                symbols += '\0';
            }
        }
        const int width = bitsFor(c.symbols);
        fields += QStringLiteral("<QvdFieldHeader><FieldName>%1</FieldName><BitOffset>%2</BitOffset><BitWidth>%3</BitWidth>"
                                 "<Bias>0</Bias><NumberFormat><Type>UNKNOWN</Type><Fmt></Fmt></NumberFormat>"
                                 "<NoOfSymbols>%4</NoOfSymbols><Offset>%5</Offset><Length>%6</Length></QvdFieldHeader>")
                      .arg(QLatin1String(c.name)).arg(bitOffset).arg(width).arg(c.symbols).arg(start).arg(symbols.size() - start);
        widths.push_back(width);
        offsets.push_back(bitOffset);
        bitOffset += width;
    }
    const int recordBytes = (bitOffset + 7) / 8;
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QByteArray head = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<QvdTableHeader>"
                                     "<TableName>bench</TableName><Fields>%1</Fields><RecordByteSize>%2</RecordByteSize>"
                                     "<NoOfRecords>%3</NoOfRecords><Offset>%4</Offset><Length>%5</Length></QvdTableHeader>\r\n")
                          .arg(fields).arg(recordBytes).arg(rows).arg(symbols.size()).arg(qint64(rows) * recordBytes)
                          .toUtf8();
    head += '\0';
    f.write(head);
    f.write(symbols);
    QByteArray chunk;
    std::vector<unsigned char> rec(size_t(recordBytes) + 8);
    for (long r = 0; r < rows; ++r) {
        std::fill(rec.begin(), rec.end(), 0);
        for (size_t c = 0; c < widths.size(); ++c) {
            const uint64_t v = uint64_t((r * 2654435761u + c * 40503u) % unsigned(columns[c].symbols));
            uint64_t bits;
            std::memcpy(&bits, rec.data() + offsets[c] / 8, 8);
            bits |= v << (offsets[c] % 8);
            std::memcpy(rec.data() + offsets[c] / 8, &bits, 8);
        }
        chunk.append(reinterpret_cast<const char *>(rec.data()), recordBytes);
        if (chunk.size() > (1 << 20)) {
            f.write(chunk);
            chunk.clear();
        }
    }
    f.write(chunk);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long rows = argc > 1 ? std::atol(argv[1]) : 3'000'000;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    const QString qvd = folder + QStringLiteral("/bench.qvd");
    const QString qvx = folder + QStringLiteral("/bench.qvx");
    writeQvd(qvd, rows);
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/../dist/bin/qvd2qvx");

    QElapsedTimer t;
    t.start();
    const pid_t pid = fork();
    if (pid == 0) {
        const QByteArray p = QFile::encodeName(program), a = QFile::encodeName(qvd);
        execl(p.constData(), p.constData(), a.constData(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double convert = t.nsecsElapsed() / 1e9;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "qvd2qvx failed\n");
    const qint64 outBytes = QFile(qvx).size();
    const double floor = plainWrite(folder + QStringLiteral("/bench_floor.bin"), outBytes);
    std::printf("qvd2qvx on %ld rows x 12 columns: %.0f MB of QVD -> %.0f MB of QVX\n", rows, QFile(qvd).size() / 1e6,
                outBytes / 1e6);
    std::printf("  plain write() of %.0f MB: %.2f s\n", outBytes / 1e6, floor);
    std::printf("  qvd2qvx:                 %.2f s  (%.1f times the write)\n", convert, convert / floor);
    std::printf("  qvd2qvx peak RSS: %ld MiB\n", usage.ru_maxrss / 1024);
    QFile::remove(qvd);
    QFile::remove(qvx);
    QFile::remove(folder + QStringLiteral("/bench_floor.bin"));
    return 0;
}
