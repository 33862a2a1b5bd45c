#pragma once

#include "tessaril/meta_info.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

// What the rows of one table share: column names, meta types and the sort
// keys the table is known to be sorted on. Rows that travel along a link
// share one instance until a row changes it.
struct RowSchema {
    RowSchema() = default;
    // A copy is to be changed: it builds its own index.
    RowSchema(const RowSchema &other) : names(other.names), metas(other.metas), sortKeys(other.sortKeys) {}
    RowSchema &operator=(const RowSchema &) = delete;

    QStringList names;
    std::vector<MetaInfo> metas;
    QStringList sortKeys;

    // Built on the first look-up. The readers of one link may look up from
    // threads of their own, so it is built under a lock and published once.
    mutable std::mutex indexLock;
    mutable std::atomic<bool> indexed{false};
    mutable QHash<QString, int> index;
};

// Storage on cache lines of its own. A row's cell pointers are written at
// every row by one action's thread; sharing a line with what another thread
// touches at every row stalls both.
template <class T> struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    template <class U> CacheLineAllocator(const CacheLineAllocator<U> &) {}
    static size_t bytesFor(size_t n) { return (n * sizeof(T) + 63) & ~size_t(63); }
    T *allocate(size_t n) { return static_cast<T *>(::operator new(bytesFor(n), std::align_val_t(64))); }
    void deallocate(T *p, size_t) { ::operator delete(p, std::align_val_t(64)); }
    template <class U> bool operator==(const CacheLineAllocator<U> &) const { return true; }
    template <class U> bool operator!=(const CacheLineAllocator<U> &) const { return false; }
};

// One row: a schema and one cell pointer per column. The cells belong to
// whoever filled the row (an action's arena, or the host's link queue).
//
// A producer whose cells stay as they are for as long as something holds
// on to their memory may give the row that hold as its cells' owner: a
// link then passes the cell pointers on with a reference to the owner,
// instead of a copy of the cells' bytes. Cells of a row without an owner
// are copied, since their producer may write them again for its next row.
class alignas(64) OneRow {
public:
    OneRow();

    int nCol() const { return int(m_cells.size()); }
    void setNumberOfColumns(int n);
    void setColName(int i, const QString &name);
    void setColName(const QStringList &names);
    void setMetaType(int i, const MetaInfo &meta);
    void setSortInfos(const QStringList &keys);

    const QString &colName(int i) const { return m_schema->names.at(i); }
    MetaInfo getMetaType(int i) const { return m_schema->metas[size_t(i)]; }
    const std::vector<MetaInfo> &getMetaDataDeep() const { return m_schema->metas; }
    const QStringList &getColNamesDeep() const { return m_schema->names; }
    const QStringList &sortInfos() const { return m_schema->sortKeys; }
    int getIndexOfColumn(const QString &name) const;

    char **getAllColForWrite() { return m_cells.data(); }
    const char *cell(int i) const { return m_cells[size_t(i)]; }
    const char *const *cells() const { return m_cells.data(); }

    // The cell as text: integers in unsigned decimal, floats in the shortest
    // form that reads back to the same double, a null text when missing.
    QString col(int i) const;
    // The text the host groups on: the same as col, with "" for missing.
    QString colForHash(int i) const;

    // Takes the other row's schema and cell pointers (not the cell bytes),
    // and no owner: a row's producer names the owner of its cells itself.
    void copyFrom(const OneRow &other);

    // What keeps the cells valid, or null (they are copied along a link).
    // Set once for the many rows that share it: a change costs a reference
    // count's update.
    const std::shared_ptr<const void> &cellOwner() const { return m_cellOwner; }
    void setCellOwner(std::shared_ptr<const void> owner) { m_cellOwner = std::move(owner); }

    const std::shared_ptr<RowSchema> &schema() const { return m_schema; }
    void setSchema(const std::shared_ptr<RowSchema> &s);
    // Points every cell at the missing value of its column's type.
    void setAllMissing();

private:
    RowSchema &writableSchema();

    std::shared_ptr<RowSchema> m_schema;
    std::vector<char *, CacheLineAllocator<char *>> m_cells;
    std::shared_ptr<const void> m_cellOwner;
};

// Byte size of a cell of the given meta type (the text prefix is read).
size_t hostCellSize(int metaType, const char *cell);
