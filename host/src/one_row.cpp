/*
 * Keeps one output row as a vector of cell pointers plus a column schema that rows can share
 * through a shared_ptr. Changes to names, types or sort keys go through a copy-on-write step, so
 * other rows on the same schema don't see them. Cells are raw bytes read by column type: 4 bytes
 * for an integer, 8 for a float, and a length prefix with UTF-16 units for text. The row holds
 * pointers only, so the memory behind them has to outlive their use.
 */
#include "tessaril/one_row.h"

#include "tessaril/text_cell.h"

#include <charconv>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

const char *const missingTextCell = reinterpret_cast<const char *>(cells::missingText);
using cells::readPrefix;

} // namespace

size_t hostCellSize(int metaType, const char *cell)
{
    if (metaType == MetaTypeInteger)
        return 4;
    if (metaType == MetaTypeFloat)
        return 8;
    // The prefix holds the unit count plus one, and 0 marks a missing text: "abc" has L = 4 and
    // takes the prefix plus 6 bytes, while an empty text (L = 1) takes the prefix alone.
    int n = 0;
    const uint32_t L = readPrefix(cell, &n);
    return size_t(n) + (L ? size_t(L - 1) * 2 : 0);
}

// A row is written at every row by one thread: it fills its cache line,
// and no more.
static_assert(sizeof(OneRow) == 64, "a row keeps to one cache line");

OneRow::OneRow() : m_schema(std::make_shared<RowSchema>()) {}

// Clones the schema when another row shares it, and drops the name index, which a changed name
// would make stale; the next lookup builds it again.
RowSchema &OneRow::writableSchema()
{
    if (m_schema.use_count() > 1)
        m_schema = std::make_shared<RowSchema>(*m_schema);
    m_schema->indexed.store(false);
    m_schema->index.clear();
    return *m_schema;
}

void OneRow::setNumberOfColumns(int n)
{
    RowSchema &s = writableSchema();
    while (s.names.size() > n)
        s.names.removeLast();
    while (s.names.size() < n)
        s.names.append(QString());
    s.metas.resize(size_t(n), MetaInfo(MetaTypeText, -1));
    m_cells.assign(size_t(n), const_cast<char *>(missingTextCell));
}

void OneRow::setColName(int i, const QString &name)
{
    writableSchema().names[i] = name;
}

void OneRow::setColName(const QStringList &names)
{
    RowSchema &s = writableSchema();
    for (int i = 0; i < names.size() && i < s.names.size(); ++i)
        s.names[i] = names[i];
}

void OneRow::setMetaType(int i, const MetaInfo &meta)
{
    writableSchema().metas[size_t(i)] = meta;
}

void OneRow::setSortInfos(const QStringList &keys)
{
    writableSchema().sortKeys = keys;
}

int OneRow::getIndexOfColumn(const QString &name) const
{
    const RowSchema &s = *m_schema;
    if (!s.indexed.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(s.indexLock);
        if (!s.indexed.load(std::memory_order_relaxed)) {
            // Filled from the last column to the first, so that of equal names the leftmost wins:
            // for a, b, a the name a gives 0.
            s.index.clear();
            for (int i = s.names.size() - 1; i >= 0; --i)
                s.index.insert(s.names[i], i);
            s.indexed.store(true, std::memory_order_release);
        }
    }
    return s.index.value(name, -1);
}

QString OneRow::col(int i) const
{
    const char *c = m_cells[size_t(i)];
    const int type = m_schema->metas[size_t(i)].type;
    if (type == MetaTypeInteger) {
        uint32_t v;
        std::memcpy(&v, c, 4);
        return v == 0xFFFFFFFFu ? QString() : QString::number(v);
    }
    if (type == MetaTypeFloat) {
        uint64_t bits;
        std::memcpy(&bits, c, 8);
        if (bits == ~uint64_t(0))
            return QString();
        double d;
        std::memcpy(&d, c, 8);
        char text[cells::floatTextRoom];
        return QString::fromLatin1(text, qsizetype(cells::floatToText(text, d) - text));
    }
    int n = 0;
    const uint32_t L = readPrefix(c, &n);
    // A missing text becomes a null QString and an empty one a non-null QString; callers can tell
    // them apart with isNull().
    if (L == 0)
        return QString();
    if (L == 1)
        return QStringLiteral("");
    // The code units need not be aligned: copy them.
    QString s(qsizetype(L - 1), Qt::Uninitialized);
    std::memcpy(s.data(), c + n, size_t(L - 1) * 2);
    return s;
}

QString OneRow::colForHash(int i) const
{
    QString s = col(i);
    return s.isNull() ? QStringLiteral("") : s;
}

void OneRow::copyFrom(const OneRow &other)
{
    if (m_schema != other.m_schema)
        m_schema = other.m_schema;
    // Copies the pointers, not the bytes, and takes no hold on the other row's owner.
    m_cells = other.m_cells;
    if (m_cellOwner)
        m_cellOwner.reset();
}

void OneRow::setSchema(const std::shared_ptr<RowSchema> &s)
{
    m_schema = s;
    m_cells.resize(size_t(s->metas.size()), const_cast<char *>(missingTextCell));
}

void OneRow::setAllMissing()
{
    const auto &metas = m_schema->metas;
    m_cells.resize(metas.size());
    for (size_t i = 0; i < metas.size(); ++i) {
        const int t = metas[i].type;
        m_cells[i] = t == MetaTypeInteger || t == MetaTypeFloat
                         ? cells::missingNumberCell()
                         : const_cast<char *>(missingTextCell);
    }
}
