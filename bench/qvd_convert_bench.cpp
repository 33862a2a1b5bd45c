// qvd2qvx speed and memory on a generated QVD file of a dozen columns, next
// to the floor, a plain write() of as many bytes as the QVX output has (and
// the same with an fsync, as qvd2qvx ends its file), and the size of the
// symbol tables, which bound the converter's memory; and a whole
// `tessaril-run convert` of the file into CSV (readQVD in the runner's
// process), its time and peak memory, with the records decoded on threads
// and on one.
//
//   bench_qvd_convert [ROWS] [FOLDER] [RUNS]   (runs the qvd2qvx beside it;
//   a FOLDER in memory, such as /dev/shm, keeps the disk out of the figures)
//   BENCH_KEEP_QVD=1 leaves FOLDER/bench.qvd there, to run qvd2qvx on it by hand.

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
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

// Returns the size of the symbol tables.
qint64 writeQvd(const QString &path, long rows)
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
    return symbols.size();
}

struct Run {
    double seconds = 0;
    double cpu = 0; // user and system time of the converter
    long peakMiB = 0;
    bool ok = false;
};

// A child's peak memory counts the pages of the process it was forked from,
// so the converter is started by a launcher forked before this program
// grew: it reads a command (arguments separated by 0 bytes, the list ended
// by an empty one) and answers with the exit status, the peak in KiB and
// the CPU time in microseconds.
int toLauncher = -1, fromLauncher = -1;

void startLauncher()
{
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0)
        return;
    if (fork() == 0) {
        ::close(down[1]);
        ::close(up[0]);
        FILE *in = fdopen(down[0], "r");
        for (;;) {
            std::vector<std::string> args;
            std::string arg;
            int c;
            while ((c = std::fgetc(in)) != EOF) {
                if (c != 0) {
                    arg += char(c);
                } else if (arg.empty()) {
                    break;
                } else {
                    args.push_back(arg);
                    arg.clear();
                }
            }
            if (c == EOF)
                _exit(0);
            std::vector<char *> argv;
            for (std::string &x : args)
                argv.push_back(x.data());
            argv.push_back(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                // The runner's log lines too: a failure shows in the exit status.
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                execv(argv[0], argv.data());
                _exit(127);
            }
            int status = 0;
            rusage usage{};
            wait4(pid, &status, 0, &usage);
            const long answer[3] = {long(status), usage.ru_maxrss,
                                    long((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L +
                                         usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)};
            if (::write(up[1], answer, sizeof answer) != sizeof answer)
                _exit(1);
        }
    }
    ::close(down[0]);
    ::close(up[1]);
    toLauncher = down[1];
    fromLauncher = up[0];
}

Run convert(const QString &program, const QStringList &args)
{
    QByteArray command = QFile::encodeName(program) + '\0';
    for (const QString &a : args)
        command += QFile::encodeName(a) + '\0';
    command += '\0';
    QElapsedTimer t;
    t.start();
    Run r;
    long answer[3] = {0, 0, 0};
    if (::write(toLauncher, command.constData(), size_t(command.size())) != command.size() ||
        ::read(fromLauncher, answer, sizeof answer) != sizeof answer)
        return r;
    r.seconds = t.nsecsElapsed() / 1e9;
    const int status = int(answer[0]);
    r.peakMiB = answer[1] / 1024;
    r.cpu = answer[2] / 1e6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

} // namespace

// Each figure is the best of RUNS runs (default 3), the floor measured in
// between, so that a busy machine shows in both.
int main(int argc, char **argv)
{
    startLauncher();
    QCoreApplication app(argc, argv);
    const long rows = argc > 1 ? std::atol(argv[1]) : 3'000'000;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    const QString qvd = folder + QStringLiteral("/bench.qvd");
    const QString qvx = folder + QStringLiteral("/bench.qvx");
    const QString floorFile = folder + QStringLiteral("/bench_floor.bin");
    const qint64 symbolBytes = writeQvd(qvd, rows);
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/../dist/bin/qvd2qvx");

    Run best, single;
    best.seconds = single.seconds = 1e9;
    double floor = 1e9, synced = 1e9;
    qint64 outBytes = 0;
    for (int i = 0; i < runs; ++i) {
        const Run r = convert(program, {qvd, QStringLiteral("-o"), qvx});
        if (!r.ok)
            benchFailed("qvd2qvx");
        if (r.seconds < best.seconds)
            best = r;
        outBytes = QFile(qvx).size();
        QFile::remove(qvx);
        floor = std::min(floor, plainWrite(floorFile, outBytes));
        QFile::remove(floorFile);
        synced = std::min(synced, plainWrite(floorFile, outBytes, true));
        QFile::remove(floorFile);
        const Run s1 = convert(program, {QStringLiteral("--threads"), QStringLiteral("1"), qvd, QStringLiteral("-o"), qvx});
        if (!s1.ok)
            benchFailed("qvd2qvx --threads 1");
        if (s1.seconds < single.seconds)
            single = s1;
        QFile::remove(qvx);
    }
    // The convert runs into CSV: readQVD's decode on threads, then on one.
    const QString runner = QCoreApplication::applicationDirPath() + QStringLiteral("/../dist/bin/tessaril-run");
    const QString csv = folder + QStringLiteral("/bench_convert.csv");
    Run toCsv, toCsvSingle;
    toCsv.seconds = toCsvSingle.seconds = 1e9;
    for (int i = 0; i < runs; ++i) {
        const Run r = convert(runner, {QStringLiteral("convert"), qvd, csv});
        if (!r.ok)
            benchFailed("tessaril-run convert to CSV");
        if (r.seconds < toCsv.seconds)
            toCsv = r;
        QFile::remove(csv);
        const Run s1 = convert(QStringLiteral("/usr/bin/env"),
                               {QStringLiteral("TESSARIL_QVD_THREADS=1"), runner, QStringLiteral("convert"), qvd, csv});
        if (!s1.ok)
            benchFailed("tessaril-run convert to CSV, one thread");
        if (s1.seconds < toCsvSingle.seconds)
            toCsvSingle = s1;
        QFile::remove(csv);
    }

    std::printf("qvd2qvx on %ld rows x 12 columns: %.0f MB of QVD -> %.0f MB of QVX (best of %d)\n", rows,
                QFile(qvd).size() / 1e6, outBytes / 1e6, runs);
    const Run idle = convert(program, {QStringLiteral("--help")});
    std::printf("  symbol tables: %.1f MiB; qvd2qvx --help takes %ld MiB\n", symbolBytes / 1048576.0, idle.peakMiB);
    std::printf("  plain write() of %.0f MB:  %.3f s\n", outBytes / 1e6, floor);
    std::printf("  write() + fsync:           %.3f s\n", synced);
    std::printf("  qvd2qvx:                   %.3f s  (%.1f times the write), CPU %.3f s, peak RSS %ld MiB\n",
                best.seconds, best.seconds / floor, best.cpu, best.peakMiB);
    std::printf("  qvd2qvx --threads 1:       %.3f s  (%.1f times the write), CPU %.3f s, peak RSS %ld MiB\n",
                single.seconds, single.seconds / floor, single.cpu, single.peakMiB);
    std::printf("  convert to CSV:            %.3f s, CPU %.3f s, peak RSS %ld MiB\n", toCsv.seconds, toCsv.cpu,
                toCsv.peakMiB);
    std::printf("  the same, decoded on 1 thread: %.3f s, CPU %.3f s, peak RSS %ld MiB\n", toCsvSingle.seconds,
                toCsvSingle.cpu, toCsvSingle.peakMiB);
    if (qEnvironmentVariableIsEmpty("BENCH_KEEP_QVD"))
        QFile::remove(qvd);
    return 0;
}
