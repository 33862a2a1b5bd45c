// What the benchmarks share: generated tables, a sink that drops rows,
// and the floor of a plain write().
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include "plugin/row_cells.h"
#include "tessaril/action_item.h"
#include "tessaril/one_row.h"
#include "tessaril/row_buffer.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <cstdint>

inline namespace bench_tables {

template <class T>
inline void put(QByteArray &b, T v)
{
    b.append(reinterpret_cast<const char *>(&v), sizeof v);
}

inline QString fieldXml(const char *name, const char *type, const char *more)
{
    return QStringLiteral("<QvxFieldHeader><FieldName>%1</FieldName><Type>%2</Type>%3</QvxFieldHeader>")
        .arg(QLatin1String(name), QLatin1String(type), QLatin1String(more));
}

// mixed: 4 doubles, 2 integers, 2 texts of 10 to 30 characters, 1 dual.
// numbers: 4 doubles and 2 integers.
inline void writeTable(const QString &path, long rows, bool mixed)
{
    const char *nsd = "<NullRepresentation>QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation>";
    QString fields;
    for (const char *n : {"d1", "d2", "d3", "d4"})
        fields += fieldXml(n, "QVX_IEEE_REAL", (QByteArray(nsd) + "<ByteWidth>8</ByteWidth>").constData());
    for (const char *n : {"i1", "i2"})
        fields += fieldXml(n, "QVX_UNSIGNED_INTEGER", (QByteArray(nsd) + "<ByteWidth>4</ByteWidth>").constData());
    if (mixed) {
        for (const char *n : {"t1", "t2"})
            fields += fieldXml(n, "QVX_TEXT",
                               (QByteArray(nsd) + "<Extent>QVX_ZERO_TERMINATED</Extent><CodePage>65001</CodePage>").constData());
        fields += fieldXml("dual", "QVX_QV_DUAL", "<NullRepresentation>QVX_NULL_NEVER</NullRepresentation>");
    }
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QByteArray head = QStringLiteral("<QvxTableHeader><TableName>bench</TableName><UsesSeparatorByte>true</UsesSeparatorByte>"
                                     "<BlockSize>0</BlockSize><Fields>%1</Fields></QvxTableHeader>")
                          .arg(fields)
                          .toUtf8();
    head += '\0';
    f.write(head);
    QByteArray chunk;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (long r = 0; r < rows; ++r) {
        chunk += '\x1E';
        for (int k = 0; k < 4; ++k) {
            chunk += '\0';
            put(chunk, double(r) * 0.25 + k);
        }
        for (int k = 0; k < 2; ++k) {
            chunk += '\0';
            put(chunk, uint32_t(r * 7 + k));
        }
        if (mixed) {
            for (int k = 0; k < 2; ++k) {
                chunk += '\0';
                const int len = 10 + int((r * 13 + k * 7) % 21);
                for (int i = 0; i < len; ++i)
                    chunk += letters[(r + i * 3 + k) % 62];
                chunk += '\0';
            }
            chunk += '\x06';
            put(chunk, double(r));
            chunk += QByteArray::number(qlonglong(r));
            chunk += " units";
            chunk += '\0';
        }
        if (chunk.size() > (1 << 20)) {
            f.write(chunk);
            chunk.clear();
        }
    }
    chunk += '\x1C';
    f.write(chunk);
}


// The parts of an action that a benchmark's own sources and sinks do not use.
class BenchAction : public ActionItem {
public:
    BenchAction() : ActionItem(XMLNode(), nullptr) {}
    const char *getClassName() const override { return "bench"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }
};

// A text cell of its own, for sources that hand out the same texts again.
inline std::vector<char> textCell(const QString &s)
{
    std::vector<char> c(4 + size_t(s.size()) * 2);
    std::memcpy(c.data() + 4, s.constData(), size_t(s.size()) * 2);
    const char *start = cells::writePrefixBefore(c.data() + 4, uint32_t(s.size()) + 1);
    c.erase(c.begin(), c.begin() + (start - c.data()));
    return c;
}

// A source of a given number of rows. Derived (through CRTP, so that no
// virtual call weighs on the figures) names its columns in describe(row),
// called once, and writes row number m_row in fill(cells), after the arena
// is cleared for it.
template <class Derived> class RowSource : public BenchAction {
public:
    explicit RowSource(long rows) : m_left(rows) {}
    void setRunRoutine() override { installRunRoutine(&RowSource::emitRow); }

protected:
    // A cell of the arena holding v.
    template <class T> char *numberCell(T v)
    {
        char *c = m_arena.alloc(sizeof v);
        std::memcpy(c, &v, sizeof v);
        return c;
    }

    long m_row = 0;
    RowBuffer m_arena;
    std::vector<std::vector<char>> m_texts;

private:
    bool emitRow()
    {
        if (m_left-- <= 0)
            return true;
        OneRow *row = getOutputRowForOutputPin(0);
        if (row->nCol() == 0)
            static_cast<Derived *>(this)->describe(row);
        m_arena.reset();
        static_cast<Derived *>(this)->fill(row->getAllColForWrite());
        ++m_row;
        setRowReadyForOutput(0);
        return false;
    }

    long m_left;
};

// Rows of (integer, float, text, date text, timestamp text), the texts made
// once so that the figures are the writer's.
class DatedTextSource : public RowSource<DatedTextSource> {
public:
    using RowSource::RowSource;

    void describe(OneRow *row)
    {
        row->setNumberOfColumns(5);
        const char *names[] = {"id", "amount", "label", "day", "at"};
        const int metas[] = {75, 70, 83, 83, 83};
        for (int i = 0; i < 5; ++i) {
            row->setColName(i, QString::fromLatin1(names[i]));
            row->setMetaType(i, MetaInfo(metas[i], -1));
        }
        for (int k = 0; k < 4096; ++k) {
            m_texts.push_back(textCell(QStringLiteral("customer %1").arg(k * 37)));
            m_texts.push_back(textCell(QStringLiteral("2024-%1-%2")
                                           .arg(1 + k % 12, 2, 10, QLatin1Char('0'))
                                           .arg(1 + k % 28, 2, 10, QLatin1Char('0'))));
            m_texts.push_back(textCell(QStringLiteral("2024-03-%1 %2:%3:00")
                                           .arg(1 + k % 28, 2, 10, QLatin1Char('0'))
                                           .arg(k % 24, 2, 10, QLatin1Char('0'))
                                           .arg(k % 60, 2, 10, QLatin1Char('0'))));
        }
    }

    void fill(char **cells)
    {
        cells[0] = numberCell(uint32_t(m_row));
        cells[1] = numberCell(double(m_row) * 0.25);
        const size_t k = size_t(m_row % 4096) * 3;
        for (int i = 0; i < 3; ++i)
            cells[2 + i] = m_texts[k + size_t(i)].data();
    }
};

// A run that failed gives no figure: the benchmark stops with exit code 1.
[[noreturn]] inline void benchFailed(const char *what)
{
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::exit(1);
}

// The best (shortest) of n timings.
template <class F>
double bestOf(int n, F timing)
{
    double best = timing();
    for (int i = 1; i < n; ++i)
        best = std::min(best, timing());
    return best;
}

inline long peakRssMiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

// Takes every row of its input and drops it.
class DropSink : public BenchAction {
public:
    DropSink() { m_nbInputPins = 1; }
    void setRunRoutine() override { installRunRoutine(&DropSink::take); }
    long rows = 0;

private:
    bool take()
    {
        if (!getNextRowFromInPin(0))
            return true;
        ++rows;
        return false;
    }
};

// Seconds to write that many bytes with plain write() calls of 1 MiB, and
// with synced, to put them on the disk with fsync() before the close: the
// floor of a writer that syncs its output before it names it.
inline double plainWrite(const QString &path, qint64 bytes, bool synced = false)
{
    QElapsedTimer t;
    t.start();
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buf(1 << 20, 'x');
    while (bytes > 0) {
        const ssize_t n = ::write(fd, buf.data(), size_t(std::min<qint64>(bytes, qint64(buf.size()))));
        if (n <= 0)
            break;
        bytes -= n;
    }
    if (synced)
        ::fsync(fd);
    ::close(fd);
    return t.nsecsElapsed() / 1e9;
}

} // namespace bench_tables
