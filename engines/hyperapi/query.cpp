// Queries: their result columns from the engine's description and the
// catalogue, and their rows read in chunks from a binary COPY.

#include "hyperapi_p.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

namespace hyperapi {

// Columns of a statement's result, from the engine's description of it.
hyper_error_t *describe(PGconn *pg, const std::string &query, std::vector<Column> *columns, std::vector<Oid> *tables,
                        std::vector<int> *tableColumns)
{
    PGresult *r = PQprepare(pg, "", query.c_str(), 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
        return engineError(pg, r, "");
    PQclear(r);
    r = PQdescribePrepared(pg, "");
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
        return engineError(pg, r, "");
    const int n = PQnfields(r);
    for (int i = 0; i < n; ++i) {
        Column c;
        c.name = PQfname(r, i);
        c.tag = tagOf(PQftype(r, i));
        c.modifier = uint32_t(PQfmod(r, i));
        if (c.tag == HYPER_UNSUPPORTED) {
            const std::string msg = "column '" + c.name + "' has a type this layer cannot read (type oid " +
                                    std::to_string(PQftype(r, i)) + ")";
            PQclear(r);
            return makeError(msg);
        }
        columns->push_back(c);
        tables->push_back(PQftable(r, i));
        tableColumns->push_back(PQftablecol(r, i));
    }
    PQclear(r);
    return nullptr;
}

namespace {

// The nullability of result columns that do not come straight from a table:
// one row of the query is read with each such column twice, once forced
// nullable and once as it is, followed by a marker; where the marker turns
// up tells whether the column has a null byte.
hyper_error_t *probeNullability(PGconn *pg, const std::string &query, std::vector<Column> &cols,
                                const std::vector<size_t> &unknown)
{
    static const char marker[] = "\x0d\x00\x00\x00tessaril-mark";
    const size_t markerLen = 4 + 13;
    std::string sql = "COPY (SELECT ";
    for (size_t k = 0; k < unknown.size(); ++k) {
        const std::string c = "q.\"c" + std::to_string(unknown[k]) + "\"";
        if (k)
            sql += ",";
        sql += "CASE WHEN " + c + " IS NULL THEN NULL ELSE " + c + " END," + c + ",'tessaril-mark'";
    }
    sql += " FROM (" + query + ") AS q(";
    for (size_t i = 0; i < cols.size(); ++i)
        sql += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    sql += ") LIMIT 1) TO STDOUT WITH (FORMAT hyperbinary)";
    PGresult *r = PQexec(pg, sql.c_str());
    if (PQresultStatus(r) != PGRES_COPY_OUT)
        return engineError(pg, r, "");
    PQclear(r);
    std::string data;
    for (;;) {
        char *buf = nullptr;
        const int n = PQgetCopyData(pg, &buf, 0);
        if (n < 0)
            break;
        data.append(buf, size_t(n));
        PQfreemem(buf);
    }
    r = PQgetResult(pg);
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
        return engineError(pg, r, "");
    PQclear(r);
    while ((r = PQgetResult(pg)))
        PQclear(r);
    if (data.size() <= 19)
        return nullptr; // no row: nothing will have to be read
    const char *p = data.data() + 19;
    const char *end = data.data() + data.size();
    for (size_t k : unknown) {
        const int w = widthOf(cols[k].tag);
        if (p >= end)
            return makeError("the engine's answer about the result's columns is cut short");
        const bool isNull = *p++ != 0;
        size_t size = 0, header = 0;
        if (!isNull) {
            if (!hyperbinary::valueSize(p, end, w, &size, &header))
                return makeError("the engine's answer about the result's columns is cut short");
            p += header + size;
        }
        const size_t valueBytes = isNull ? 0 : header + size;
        auto markerAt = [&](const char *q) {
            return end - q >= ptrdiff_t(markerLen) && std::memcmp(q, marker, markerLen) == 0;
        };
        if (!isNull && markerAt(p + valueBytes)) {
            cols[k].nullable = false;
            p += valueBytes + markerLen;
        } else if (markerAt(p + 1 + valueBytes)) {
            cols[k].nullable = true;
            p += 1 + valueBytes + markerLen;
        } else {
            return makeError("cannot tell whether result column '" + cols[k].name + "' may be NULL");
        }
    }
    return nullptr;
}

} // namespace

// Whether each column may be NULL: table columns from the catalog, the
// others from a probe.
hyper_error_t *findNullability(PGconn *pg, const std::string &query, std::vector<Column> &cols,
                               const std::vector<Oid> &tables, const std::vector<int> &tableColumns)
{
    std::map<Oid, std::map<int, bool>> notNull;
    std::vector<size_t> unknown;
    for (size_t i = 0; i < cols.size(); ++i) {
        if (tables[i] == 0 || tableColumns[i] <= 0) {
            unknown.push_back(i);
            continue;
        }
        auto it = notNull.find(tables[i]);
        if (it == notNull.end()) {
            PGresult *r = nullptr;
            if (hyper_error_t *e = exec(pg,
                                        "SELECT attnum, attnotnull FROM pg_catalog.pg_attribute WHERE attrelid = " +
                                            std::to_string(tables[i]),
                                        &r))
                return e;
            std::map<int, bool> m;
            for (int row = 0; row < PQntuples(r); ++row)
                m[std::atoi(PQgetvalue(r, row, 0))] = PQgetvalue(r, row, 1)[0] == 't';
            PQclear(r);
            it = notNull.emplace(tables[i], std::move(m)).first;
        }
        auto col = it->second.find(tableColumns[i]);
        if (col == it->second.end())
            unknown.push_back(i);
        else
            cols[i].nullable = !col->second;
    }
    return unknown.empty() ? nullptr : probeNullability(pg, query, cols, unknown);
}

} // namespace hyperapi

using namespace hyperapi;

namespace {

constexpr size_t chunkRows = 65536;
constexpr size_t chunkBytes = 8 << 20;
constexpr unsigned chunksAhead = 2;

std::string trimQuery(const char *query)
{
    std::string q = query ? query : "";
    while (!q.empty() && (std::isspace(static_cast<unsigned char>(q.back())) || q.back() == ';'))
        q.pop_back();
    return q;
}

} // namespace

extern "C" {

hyper_error_t *hyper_execute_query(hyper_connection_t *connection, const char *query, hyper_rowset_t **rowset)
{
    *rowset = nullptr;
    const std::string q = trimQuery(query);
    auto *rs = new hyper_rowset_t;
    rs->pg = idle(connection);
    std::vector<Oid> tables;
    std::vector<int> cols;
    hyper_error_t *e = describe(rs->pg, q, &rs->definition.columns, &tables, &cols);
    if (!e)
        e = findNullability(rs->pg, q, rs->definition.columns, tables, cols);
    if (!e) {
        PGresult *r = PQexec(rs->pg, ("COPY (" + q + ") TO STDOUT WITH (FORMAT hyperbinary)").c_str());
        if (PQresultStatus(r) != PGRES_COPY_OUT)
            e = engineError(rs->pg, r, "");
        else
            PQclear(r);
    }
    if (e) {
        delete rs;
        return e;
    }
    rs->copying = true;
    for (const Column &c : rs->definition.columns) {
        rs->layout.widths.push_back(widthOf(c.tag));
        rs->layout.nullable.push_back(c.nullable);
    }
    *rowset = rs;
    return nullptr;
}

const hyper_table_definition_t *hyper_rowset_get_table_definition(const hyper_rowset_t *rowset)
{
    return rowset ? &rowset->definition : nullptr;
}

} // extern "C"

namespace {

// Receives the next chunk's rows from the connection; no chunk after the last.
hyper_error_t *receiveChunk(hyper_rowset_t *rs, hyper_rowset_chunk_t **chunk)
{
    *chunk = nullptr;
    const size_t n = rs->definition.columns.size();
    auto *c = new hyper_rowset_chunk_t;
    c->columns = n;
    c->offsets.reserve(rs->lastFields);
    c->sizes.reserve(rs->lastFields);
    for (;;) {
        // Rows complete in what was received go into the chunk.
        const char *base = rs->pending.data();
        const char *p = base + rs->parsed;
        const char *end = base + rs->pending.size();
        if (!rs->headerSeen && end - p >= 19) {
            if (std::memcmp(p, "HPRCPY", 6) != 0) {
                delete c;
                return makeError("the engine's data does not start with the expected header");
            }
            p += 19;
            rs->headerSeen = true;
        }
        if (rs->headerSeen)
            p = hyperbinary::parseRows(rs->layout, base, p, end, *c, chunkRows);
        rs->parsed = size_t(p - base);
        if (c->rows >= chunkRows || (c->rows > 0 && rs->pending.size() >= chunkBytes) || rs->ended)
            break;
        char *buf = nullptr;
        const int got = PQgetCopyData(rs->pg, &buf, 0);
        if (got >= 0) {
            if (rs->pending.capacity() < rs->pending.size() + size_t(got))
                rs->pending.reserve(std::max(rs->pending.size() + size_t(got), 2 * rs->pending.capacity()));
            rs->pending.insert(rs->pending.end(), buf, buf + got);
            PQfreemem(buf);
            continue;
        }
        rs->ended = true;
        rs->copying = false;
        PGresult *r = PQgetResult(rs->pg);
        hyper_error_t *e = nullptr;
        if (got == -2 || PQresultStatus(r) != PGRES_COMMAND_OK)
            e = engineError(rs->pg, r, "");
        else
            PQclear(r);
        while ((r = PQgetResult(rs->pg)))
            PQclear(r);
        if (!e && rs->parsed != rs->pending.size())
            e = makeError("the engine's data ends inside a row");
        if (e) {
            delete c;
            return e;
        }
    }
    if (c->rows == 0) {
        delete c;
        return nullptr;
    }
    // The chunk keeps the bytes its rows lie in; what follows its last row
    // begins the next one.
    c->bytes.swap(rs->pending);
    rs->pending.reserve(std::min(c->bytes.capacity(), chunkBytes + (1 << 20)));
    rs->pending.assign(c->bytes.begin() + ptrdiff_t(rs->parsed), c->bytes.end());
    rs->parsed = 0;
    rs->lastFields = c->offsets.size();
    c->finish();
    *chunk = c;
    return nullptr;
}

// Reads a COPY's rows to their end and the results after them. A result
// that is still the COPY's means more rows came after an error: they are
// read too, a few times at most, as a broken connection gives that forever.
void finishCopy(PGconn *pg)
{
    for (int round = 0; round < 4; ++round) {
        char *buf = nullptr;
        while (PQgetCopyData(pg, &buf, 0) >= 0)
            PQfreemem(buf);
        bool copying = false;
        while (PGresult *r = PQgetResult(pg)) {
            copying = PQresultStatus(r) == PGRES_COPY_OUT;
            PQclear(r);
            if (copying)
                break;
        }
        if (!copying)
            return;
    }
}

void fetchChunks(hyper_rowset_t *rs)
{
    for (;;) {
        sem_wait(&rs->slots);
        if (rs->stop.load())
            break;
        hyper_rowset_chunk_t *c = nullptr;
        hyper_error_t *e = nullptr;
        try {
            e = receiveChunk(rs, &c);
        } catch (const std::exception &x) {
            e = makeError(std::string("reading the rows failed: ") + x.what());
        }
        {
            std::lock_guard<std::mutex> hold(rs->lock);
            if (c)
                rs->ready.push_back(c);
            else
                rs->failure = e;
        }
        if (!c)
            break;
        sem_post(&rs->items);
    }
    rs->finished = true;
    sem_post(&rs->items);
}

} // namespace

extern "C" {

hyper_error_t *hyper_rowset_get_next_chunk(hyper_rowset_t *rs, hyper_rowset_chunk_t **chunk)
{
    *chunk = nullptr;
    if (rs->endTaken)
        return nullptr;
    // Started at the first chunk; the fetcher ends only with its rows.
    if (!rs->fetcher.joinable()) {
        sem_init(&rs->items, 0, 0);
        sem_init(&rs->slots, 0, unsigned(chunksAhead));
        try {
            rs->fetcher = std::thread(fetchChunks, rs);
        } catch (const std::exception &) {
            sem_destroy(&rs->items);
            sem_destroy(&rs->slots);
            // No thread to be had: the rows are read here instead.
            return receiveChunk(rs, chunk);
        }
    }
    while (sem_wait(&rs->items) != 0) {
    }
    std::lock_guard<std::mutex> hold(rs->lock);
    if (!rs->ready.empty()) {
        *chunk = rs->ready.front();
        rs->ready.pop_front();
        sem_post(&rs->slots);
        return nullptr;
    }
    rs->endTaken = true;
    hyper_error_t *e = rs->failure;
    rs->failure = nullptr;
    return e;
}

hyper_error_t *hyper_rowset_chunk_field_values(hyper_rowset_chunk_t *chunk, size_t *columns, size_t *rows,
                                               const uint8_t *const **values, const size_t **sizes,
                                               const int8_t **nulls)
{
    if (!chunk)
        return makeError("no chunk");
    *columns = chunk->columns;
    *rows = chunk->rows;
    *values = chunk->values.data();
    *sizes = chunk->sizes.data();
    *nulls = chunk->nulls.data();
    return nullptr;
}

void hyper_destroy_rowset_chunk(hyper_rowset_chunk_t *chunk)
{
    delete chunk;
}

void hyper_close_rowset(hyper_rowset_t *rowset)
{
    if (!rowset)
        return;
    if (rowset->fetcher.joinable()) {
        rowset->stop = true;
        sem_post(&rowset->slots);
        // A fetcher waiting for the engine's rows is freed by the cancel.
        if (!rowset->finished) {
            if (PGcancel *cancel = PQgetCancel(rowset->pg)) {
                char why[256];
                PQcancel(cancel, why, sizeof why);
                PQfreeCancel(cancel);
            }
        }
        rowset->fetcher.join();
        sem_destroy(&rowset->items);
        sem_destroy(&rowset->slots);
        for (hyper_rowset_chunk_t *c : rowset->ready)
            delete c;
        rowset->ready.clear();
        hyper_error_destroy(rowset->failure);
        rowset->failure = nullptr;
    }
    if (rowset->copying) {
        // Stop a transfer that was not read to its end.
        if (PGcancel *cancel = PQgetCancel(rowset->pg)) {
            char why[256];
            PQcancel(cancel, why, sizeof why);
            PQfreeCancel(cancel);
        }
        finishCopy(rowset->pg);
    }
    delete rowset;
}

} // extern "C"
