// The QVD writer on a table of six columns (an id, an integer of 100k
// distinct values, a double with 5% nulls, a short text of 1000 distinct
// values with 2% nulls, a date and a month, both duals), next to the floor,
// a plain write() of as many bytes as the file has, and the peak memory of
// the process.
//
//   bench_qvd_write [ROWS] [FOLDER]   (a FOLDER in memory, such as /dev/shm,
//   keeps the disk out of the figures)

#include "qvd/qvd_writer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    const QString target = folder + QStringLiteral("/bench_write.qvd");

    std::vector<std::string> texts, days, months;
    // Each day's month, found once here: the calendar is not the writer's cost.
    std::vector<int> monthOfDay;
    for (int i = 0; i < 1000; ++i)
        texts.push_back("item " + std::to_string(i * 7919 % 100003));
    for (int i = 0; i < 3650; ++i) {
        const QDate d = QDate(2015, 1, 1).addDays(i);
        days.push_back(d.toString(QStringLiteral("yyyy-MM-dd")).toStdString());
        monthOfDay.push_back(d.month() - 1);
    }
    const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (const char *m : names)
        months.push_back(m);

    std::vector<QvdColumn> columns(6);
    const char *columnNames[] = {"id", "customer", "amount", "product", "day", "month"};
    for (int c = 0; c < 6; ++c)
        columns[size_t(c)].name = QString::fromLatin1(columnNames[c]);
    columns[4].temporal = QvdColumn::Date;
    columns[4].format.type = "DATE";
    columns[4].format.fmt = QStringLiteral("YYYY-MM-DD");

    QElapsedTimer t;
    t.start();
    QvdWriter w;
    QString error;
    w.open(target, QStringLiteral("bench"), columns, {}, &error);
    uint64_t x = 88172645463325252ull;
    QvdValue row[6];
    for (long r = 0; r < rows; ++r) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int day = int(x % 3650);
        row[0] = QvdValue::of(double(r));
        row[1] = QvdValue::of(double((x >> 8) % 100000));
        row[2] = (x >> 20) % 100 < 5 ? QvdValue::null() : QvdValue::of(double((x >> 24) % 1000000) / 100);
        row[3] = (x >> 40) % 100 < 2 ? QvdValue::null() : QvdValue::of(texts[(x >> 44) % 1000]);
        row[4] = QvdValue::dual(42005 + day, days[size_t(day)]);
        const int month = monthOfDay[size_t(day)];
        row[5] = QvdValue::dual(month + 1, months[size_t(month)]);
        if (!w.addRow(row, &error)) {
            std::fprintf(stderr, "%s\n", error.toUtf8().constData());
            return 1;
        }
    }
    if (!w.finish(&error)) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 1;
    }
    const double writer = t.nsecsElapsed() / 1e9;
    const qint64 size = QFile(target).size();

    // The floor: the same number of bytes through write() into a new file.
    std::vector<char> block(1 << 20, 'x');
    t.restart();
    const QByteArray floorName = QFile::encodeName(folder + QStringLiteral("/bench_floor.bin"));
    const int fd = ::open(floorName.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (qint64 left = size; left > 0;) {
        const ssize_t n = ::write(fd, block.data(), size_t(std::min<qint64>(left, qint64(block.size()))));
        if (n <= 0)
            break;
        left -= n;
    }
    ::close(fd);
    const double floor = t.nsecsElapsed() / 1e9;
    ::unlink(floorName.constData());
    QFile::remove(target);

    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("%ld rows x 6 columns, %lld bytes\n", rows, static_cast<long long>(size));
    std::printf("QVD writer: %.3f s\n", writer);
    std::printf("plain write(): %.3f s\n", floor);
    std::printf("peak memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
