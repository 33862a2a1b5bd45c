// The Hyper API layer over the Hyper engine program (hyperd), which speaks
// the PostgreSQL protocol: catalog and queries through libpq, bulk data in
// and out in the engine's own binary COPY format ("hyperbinary": a 19-byte
// header, then per row and column a null byte for nullable columns and the
// value, little-endian; texts and bytes with a 4-byte length).

#include "hyperapi.h"
#include "hyperbinary.h"

#include <libpq-fe.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Starts a Hyper engine as a child process, connects to it through libpq and moves table data in
// and out. An instance yields an endpoint, parameters carry it to hyper_connect, and the
// connection then serves catalog calls, queries and inserters. Column types and nullability are
// found before a result is read, because the binary COPY data can't be cut into values without
// them. Rowsets and inserters borrow the connection and occupy it while their COPY runs, so close
// them before running other statements or disconnecting. Errors are returned as objects the caller
// must destroy; null means success.
struct hyper_error_t {
    int code = 1;
    std::string sqlstate;
    std::string message;
    std::string hint;
};

// Settings by key, read by hyper_connect under "endpoint" and "dbname". A key that was not set
// reads there as an empty text.
struct hyper_parameters_t {
    std::map<std::string, std::string> values;
    // Borrowed: destroying the parameters leaves the instance running.
    const hyper_instance_t *instance = nullptr;
};

// A running engine and its private folder, which holds the socket, the logs and the captured
// output. hyper_instance_close removes both.
struct hyper_instance_t {
    // Stays -1 while there is no child to signal or wait for.
    pid_t pid = -1;
    std::string dir;
    int port = 7483;
    std::string endpoint;
};

struct hyper_connection_t {
    PGconn *pg = nullptr;
};

namespace {

struct Column {
    std::string name;
    hyper_type_tag_t tag = HYPER_UNSUPPORTED;
    // All bits set means no modifier. Otherwise it is a length or a packed precision and scale,
    // plus 4, as typeName unpacks it.
    uint32_t modifier = uint32_t(-1);
    // Decides whether a null byte stands before each value in the COPY data, so a wrong flag
    // shifts the reading of all that follows.
    bool nullable = true;
};

} // namespace

struct hyper_table_definition_t {
    std::string database;
    std::string schema;
    std::string table;
    std::vector<Column> columns;
};

struct hyper_string_list_t {
    std::vector<std::string> items;
};

struct hyper_rowset_chunk_t : hyperbinary::Chunk {
};

// The state of one query being streamed. Chunks are cut from it on demand, so the result is not
// held in memory as a whole.
struct hyper_rowset_t {
    PGconn *pg = nullptr;
    hyper_table_definition_t definition;
    hyperbinary::Layout layout; // each column's value size and nullability
    std::string pending;     // bytes received and not yet in a chunk
    // Offset of the first byte in pending that is not parsed yet. The bytes before it are used up
    // and are removed later, in bulk.
    size_t pendingStart = 0;
    bool headerSeen = false;
    // Set when libpq reports the end of the data or a failure; no more is requested from the
    // connection after that.
    bool ended = false;
    // True while the connection is still sending this result, in which case closing the rowset has
    // to cancel and drain it.
    bool copying = false;
};

struct hyper_inserter_t {
    hyper_connection_t *connection = nullptr;
    hyper_table_definition_t definition;
    // True from the start of COPY FROM STDIN until hyper_close_inserter ends it. It also bars a
    // second buffer in that time.
    bool copying = false;
    // Geography values arrive as text: they go through a temporary table
    // and the engine parses them when they are moved into the table.
    std::string stage;
    // The INSERT ... SELECT that empties the temporary table into the real one; run on closing,
    // after the COPY has succeeded.
    std::string moveSql;
};

// Collects encoded values for one COPY. Values are given one at a time in column order, and next
// wraps to 0 at the end of each row.
struct hyper_inserter_buffer_t {
    hyper_inserter_t *inserter = nullptr;
    std::vector<Column> columns; // the selected columns, in order
    size_t next = 0;             // the column the next value is for
    // Encoded bytes not yet handed to libpq. It starts with the format's header, so the header
    // goes out ahead of the first row.
    std::string data;
};

namespace {

// Has to match the --init-user argument given to the engine in hyper_instance_create, or the
// connections would name a user the engine did not set up.
constexpr const char *engineUser = "tableau_internal_user";
// 1048576 bytes. Rows are gathered up to this size so that libpq is not called for each value.
constexpr size_t sendThreshold = 1 << 20;
// A chunk ends at whichever limit it reaches first, this number of rows or chunkBytes (8388608
// bytes), so wide rows give chunks with fewer rows.
constexpr size_t chunkRows = 65536;
constexpr size_t chunkBytes = 8 << 20;

hyper_error_t *makeError(const std::string &message, int code = 1)
{
    auto *e = new hyper_error_t;
    e->code = code;
    e->message = message;
    return e;
}

// Takes over the result and clears it, so callers must not touch r afterwards. The connection
// stays the caller's. The message comes from the result's primary text when there is one,
// otherwise from the connection, and the code keeps its default of 1.
hyper_error_t *engineError(PGconn *pg, PGresult *r, const std::string &context)
{
    auto *e = new hyper_error_t;
    const char *primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const char *hint = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_HINT) : nullptr;
    std::string msg = primary ? primary : (pg ? PQerrorMessage(pg) : "");
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
        msg.pop_back();
    e->message = context.empty() ? msg : context + ": " + msg;
    e->sqlstate = state ? state : "";
    e->hint = hint ? hint : "";
    // The primary, state and hint pointers lead into the result, so this has to come after they
    // are copied.
    if (r)
        PQclear(r);
    return e;
}

// Doubles each quote inside the name, so that the name can't end the quoted identifier early: a"b
// becomes "a""b". Case and blanks are kept as they are.
std::string quoteIdentifier(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Leaves the schema out when it is empty, so the engine looks the table up by its own rules. The
// database field takes no part in the name.
std::string qualified(const hyper_table_definition_t &d)
{
    std::string out;
    if (!d.schema.empty())
        out = quoteIdentifier(d.schema) + ".";
    return out + quoteIdentifier(d.table);
}

// Runs a statement that returns nothing or rows; null on success.
hyper_error_t *exec(PGconn *pg, const std::string &sql, PGresult **keep = nullptr)
{
    PGresult *r = PQexec(pg, sql.c_str());
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
        return engineError(pg, r, "");
    if (keep)
        *keep = r;
    else
        PQclear(r);
    return nullptr;
}

// Maps the type oids of a result description to the layer's tags. An oid not listed gives
// HYPER_UNSUPPORTED, which makes describe fail rather than let data of unknown layout be read.
hyper_type_tag_t tagOf(Oid oid)
{
    switch (oid) {
    case 16: return HYPER_BOOL;
    case 20: return HYPER_BIG_INT;
    case 21: return HYPER_SMALL_INT;
    case 23: return HYPER_INT;
    case 1700: return HYPER_NUMERIC;
    case 701: return HYPER_DOUBLE;
    case 26: return HYPER_OID;
    case 17: return HYPER_BYTE_A;
    case 25: return HYPER_TEXT;
    case 1043: return HYPER_VARCHAR;
    case 1042: return HYPER_CHAR;
    case 114: return HYPER_JSON;
    case 1082: return HYPER_DATE;
    case 1186: return HYPER_INTERVAL;
    case 1083: return HYPER_TIME;
    case 1114: return HYPER_TIMESTAMP;
    case 1184: return HYPER_TIMESTAMP_TZ;
    case 5003: return HYPER_GEOGRAPHY;
    default: return HYPER_UNSUPPORTED;
    }
}

// Bytes of a value in the binary COPY format; -1 for length-prefixed ones.
int widthOf(hyper_type_tag_t tag)
{
    switch (tag) {
    case HYPER_BOOL: return 1;
    case HYPER_SMALL_INT: return 2;
    case HYPER_INT:
    case HYPER_OID:
    case HYPER_DATE: return 4;
    case HYPER_BIG_INT:
    case HYPER_NUMERIC:
    case HYPER_DOUBLE:
    case HYPER_TIME:
    case HYPER_TIMESTAMP:
    case HYPER_TIMESTAMP_TZ: return 8;
    case HYPER_INTERVAL: return 16;
    default: return -1;
    }
}

// Gives the SQL name for CREATE TABLE and for messages. An empty result marks a type that can't be
// created, which hyper_table_definition_add_column relies on.
std::string typeName(const Column &c)
{
    const uint32_t m = c.modifier;
    switch (c.tag) {
    case HYPER_BOOL: return "bool";
    case HYPER_BIG_INT: return "bigint";
    case HYPER_SMALL_INT: return "smallint";
    case HYPER_INT: return "integer";
    case HYPER_NUMERIC:
        if (m == uint32_t(-1))
            return "numeric(18,0)";
        // The modifier is (precision << 16 | scale) + 4. For numeric(10,2) that is 655366: less 4
        // it is 655362, whose upper half is 10 and lower half 2.
        return "numeric(" + std::to_string(((m - 4) >> 16) & 0xFFFF) + "," + std::to_string((m - 4) & 0xFFFF) + ")";
    case HYPER_DOUBLE: return "double precision";
    case HYPER_OID: return "oid";
    case HYPER_BYTE_A: return "bytea";
    case HYPER_TEXT: return "text";
    // Lengths carry the same offset of 4, so modifier 24 gives varchar(20).
    case HYPER_VARCHAR: return m == uint32_t(-1) ? "varchar" : "varchar(" + std::to_string(m - 4) + ")";
    case HYPER_CHAR: return m == uint32_t(-1) ? "char(1)" : "char(" + std::to_string(m - 4) + ")";
    case HYPER_JSON: return "json";
    case HYPER_DATE: return "date";
    case HYPER_INTERVAL: return "interval";
    case HYPER_TIME: return "time";
    case HYPER_TIMESTAMP: return "timestamp";
    case HYPER_TIMESTAMP_TZ: return "timestamptz";
    case HYPER_GEOGRAPHY: return "geography";
    default: return "";
    }
}

// Columns of a statement's result, from the engine's description of it.
hyper_error_t *describe(PGconn *pg, const std::string &query, std::vector<Column> *columns, std::vector<Oid> *tables,
                        std::vector<int> *tableColumns)
{
    // The empty name is the unnamed statement, which the next prepare replaces, so nothing has to
    // be deallocated.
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
            // The message is built before the result is cleared, since it still reads the type oid
            // from it.
            const std::string msg = "column '" + c.name + "' has a type this layer cannot read (type oid " +
                                    std::to_string(PQftype(r, i)) + ")";
            PQclear(r);
            return makeError(msg);
        }
        columns->push_back(c);
        // libpq gives 0 here for a column that is not a plain reference to a table column;
        // findNullability depends on that.
        tables->push_back(PQftable(r, i));
        tableColumns->push_back(PQftablecol(r, i));
    }
    PQclear(r);
    return nullptr;
}

// The nullability of result columns that do not come straight from a table:
// one row of the query is read with each such column twice, once forced
// nullable and once as it is, followed by a marker; where the marker turns
// up tells whether the column has a null byte.
hyper_error_t *probeNullability(PGconn *pg, const std::string &query, std::vector<Column> &cols,
                                const std::vector<size_t> &unknown)
{
    // The text as the COPY format writes it: the length 13 in four little-endian bytes, then the
    // 13 characters. It has to agree with the literal in the SELECT below.
    static const char marker[] = "\x0d\x00\x00\x00tessaril-mark";
    const size_t markerLen = 4 + 13;
    std::string sql = "COPY (SELECT ";
    for (size_t k = 0; k < unknown.size(); ++k) {
        const std::string c = "q.\"c" + std::to_string(unknown[k]) + "\"";
        if (k)
            sql += ",";
        // The CASE form can yield NULL, so its null byte is there whatever the column's own
        // nullability is. That gives one copy of the value with a known layout to measure the
        // other by.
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
    // A negative count is the end of the data or a failure; the result fetched after the loop
    // tells which.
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
    // libpq takes no new statement until PQgetResult has returned null.
    while ((r = PQgetResult(pg)))
        PQclear(r);
    // Only the header came, so the columns keep the nullable value they had.
    if (data.size() <= 19)
        return nullptr; // no row: nothing will have to be read
    const char *p = data.data() + 19;
    const char *end = data.data() + data.size();
    for (size_t k : unknown) {
        const int w = widthOf(cols[k].tag);
        if (p >= end)
            return makeError("the engine's answer about the result's columns is cut short");
        // This is the null byte of the CASE copy. For a non-null integer 7 the bytes are 00
        // 07000000, then either 07000000 and the marker, or 00 07000000 and the marker. The first
        // form means the column has no null byte of its own.
        const bool isNull = *p++ != 0;
        size_t size = 0, header = 0;
        if (!isNull) {
            if (!hyperbinary::valueSize(p, end, w, &size, &header))
                return makeError("the engine's answer about the result's columns is cut short");
            p += header + size;
        }
        // Size of the value in the second copy, without a null byte. A NULL has no value bytes, so
        // the second copy is then its null byte alone.
        const size_t valueBytes = isNull ? 0 : header + size;
        // Checks the remaining length first, so the comparison stays inside the received data.
        auto markerAt = [&](const char *q) { return end - q >= ptrdiff_t(markerLen) && std::memcmp(q, marker, markerLen) == 0; };
        // A NULL value already proves the column nullable, so this form is tried for non-null
        // values alone.
        if (!isNull && markerAt(p + valueBytes)) {
            cols[k].nullable = false;
            p += valueBytes + markerLen;
        } else if (markerAt(p + 1 + valueBytes)) {
            cols[k].nullable = true;
            p += 1 + valueBytes + markerLen;
        } else {
            // Failing here is better than a guess, because a wrong flag would misplace each later
            // value of the result.
            return makeError("cannot tell whether result column '" + cols[k].name + "' may be NULL");
        }
    }
    return nullptr;
}

// Whether each column may be NULL: table columns from the catalog, the
// others from a probe.
hyper_error_t *findNullability(PGconn *pg, const std::string &query, std::vector<Column> &cols,
                               const std::vector<Oid> &tables, const std::vector<int> &tableColumns)
{
    // Keeps the catalog's answer by table and column number, so a table is asked about once
    // however many of its columns are selected.
    std::map<Oid, std::map<int, bool>> notNull;
    std::vector<size_t> unknown;
    for (size_t i = 0; i < cols.size(); ++i) {
        // Expressions have no table, and numbers of 0 or below are not ordinary columns, so these
        // go to the probe.
        if (tables[i] == 0 || tableColumns[i] <= 0) {
            unknown.push_back(i);
            continue;
        }
        auto it = notNull.find(tables[i]);
        if (it == notNull.end()) {
            PGresult *r = nullptr;
            if (hyper_error_t *e = exec(pg, "SELECT attnum, attnotnull FROM pg_catalog.pg_attribute WHERE attrelid = " +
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
        // A column the catalog query did not list is probed as well, instead of being taken as
        // nullable.
        if (col == it->second.end())
            unknown.push_back(i);
        else
            cols[i].nullable = !col->second;
    }
    return unknown.empty() ? nullptr : probeNullability(pg, query, cols, unknown);
}

// The query is later placed inside parentheses, where a closing semicolon would be a syntax error.
// "SELECT 1; " becomes "SELECT 1", and null becomes an empty text.
std::string trimQuery(const char *query)
{
    std::string q = query ? query : "";
    while (!q.empty() && (std::isspace(static_cast<unsigned char>(q.back())) || q.back() == ';'))
        q.pop_back();
    return q;
}

// Callback for nftw. remove deletes files and empty folders alike, and its non-zero result on
// failure ends the walk.
int removeEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}

// Asks the dynamic linker which binary holds one of this layer's functions, and takes that file's
// folder. The engine is looked for relative to it when no path is given; "." is used if the folder
// is unknown.
std::string libraryFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&hyper_instance_create), &info) && info.dli_fname) {
        std::string p = info.dli_fname;
        const size_t slash = p.rfind('/');
        return slash == std::string::npos ? "." : p.substr(0, slash);
    }
    return ".";
}

// Builds a libpq connection string. Values are put in single quotes with quotes and backslashes
// escaped, so a path such as it's is passed as 'it\'s' and can't add settings. libpq takes a host
// that begins with a slash as a socket folder.
std::string connectionInfo(const std::string &dir, int port, const std::string &dbname)
{
    auto esc = [](const std::string &v) {
        std::string out = "'";
        for (char c : v) {
            if (c == '\'' || c == '\\')
                out += '\\';
            out += c;
        }
        return out + "'";
    };
    return "host=" + esc(dir) + " port=" + std::to_string(port) + " user=" + engineUser + " dbname=" + esc(dbname) +
           " connect_timeout=30";
}

// "tab.domain://DIR/domain/.s.PGSQL.N": the socket folder and the port.
bool parseEndpoint(const std::string &endpoint, std::string *dir, int *port)
{
    const std::string prefix = "tab.domain://";
    const std::string marker = "/domain/.s.PGSQL.";
    if (endpoint.compare(0, prefix.size(), prefix) != 0)
        return false;
    // Searching from the end lets the folder itself contain the marker's text.
    const size_t at = endpoint.rfind(marker);
    if (at == std::string::npos || at < prefix.size())
        return false;
    *dir = endpoint.substr(prefix.size(), at - prefix.size());
    *port = std::atoi(endpoint.c_str() + at + marker.size());
    // atoi gives 0 for text that is not a number, so this also refuses a missing or unreadable
    // port.
    return *port > 0;
}

template <class T>
void append(std::string &s, T v)
{
    // Copies the value's bytes in the machine's own order, which is the order of the format on a
    // little-endian machine. The width written is that of T, so callers cast to the column's size
    // first.
    const size_t at = s.size();
    s.resize(at + sizeof v);
    std::memcpy(&s[at], &v, sizeof v);
}

// Counts from March so that the leap day falls at the end of the counted year: January and
// February give a = 1 and belong to the year before. For 2000-01-01, yy is 6799 and mm is 10, and
// the sum is 2451545.
int64_t julianDay(int64_t y, int64_t m, int64_t d)
{
    const int64_t a = (14 - m) / 12;
    const int64_t yy = y + 4800 - a;
    const int64_t mm = m + 12 * a - 3;
    return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

} // namespace

// The first column of every row of a catalog query, as a string list.
hyper_error_t *listOf(PGconn *pg, const std::string &sql, hyper_string_list_t **names)
{
    PGresult *r = nullptr;
    if (hyper_error_t *e = exec(pg, sql, &r))
        return e;
    auto *list = new hyper_string_list_t;
    for (int i = 0; i < PQntuples(r); ++i)
        list->items.push_back(PQgetvalue(r, i, 0));
    PQclear(r);
    *names = list;
    return nullptr;
}

extern "C" {

// The string in the result points into the error and lasts until hyper_error_destroy, so a caller
// who needs it longer has to copy it. The discriminator tells which member of the value is set: 0
// the integer, 1 the string.
hyper_error_field_value hyper_error_get_field(const hyper_error_t *error, int field)
{
    hyper_error_field_value v{};
    // The zeroed value reads as integer 0.
    if (!error)
        return v;
    switch (field) {
    case HYPER_ERROR_FIELD_CODE:
        v.discriminator = 0;
        v.value.integer = error->code;
        break;
    case HYPER_ERROR_FIELD_SQLSTATE:
        v.discriminator = 1;
        v.value.string = error->sqlstate.c_str();
        break;
    case HYPER_ERROR_FIELD_MESSAGE:
        v.discriminator = 1;
        v.value.string = error->message.c_str();
        break;
    // Any other field number gives the hint, which is empty when the engine sent none.
    default:
        v.discriminator = 1;
        v.value.string = error->hint.c_str();
    }
    return v;
}

void hyper_error_destroy(hyper_error_t *error)
{
    delete error;
}

hyper_error_t *hyper_create_instance_parameters(hyper_parameters_t **parameters, bool)
{
    *parameters = new hyper_parameters_t;
    return nullptr;
}

// The endpoint is copied out of the instance here. With a null instance the caller has to set
// "endpoint" before hyper_connect.
hyper_error_t *hyper_create_connection_parameters(const hyper_instance_t *instance, hyper_parameters_t **parameters)
{
    *parameters = new hyper_parameters_t;
    (*parameters)->instance = instance;
    if (instance)
        (*parameters)->values["endpoint"] = instance->endpoint;
    return nullptr;
}

hyper_error_t *hyper_parameters_set(hyper_parameters_t *parameters, const char *key, const char *value)
{
    if (!parameters || !key)
        return makeError("no parameters or no key");
    // Setting a key again replaces its value, and a null value is stored as an empty text.
    parameters->values[key] = value ? value : "";
    return nullptr;
}

void hyper_parameters_destroy(hyper_parameters_t *parameters)
{
    delete parameters;
}

// Starts the engine and returns when it answers a ping, so a returned instance is ready for
// connections. If starting fails, the child and the folder are cleaned up before the error is
// returned.
hyper_error_t *hyper_instance_create(const char *hyperPath, bool, const hyper_parameters_t *, hyper_instance_t **instance)
{
    *instance = nullptr;
    const std::string program = hyperPath && *hyperPath ? std::string(hyperPath) : libraryFolder() + "/hyper/hyperd";
    if (::access(program.c_str(), X_OK) != 0)
        return makeError("cannot run the Hyper engine '" + program + "': " + std::strerror(errno));
    // A private folder for the socket: only this user can reach the engine.
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hyper-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp writes the final name over the X characters in place, so it needs a writable,
    // null-terminated buffer.
    buf.push_back(0);
    if (!::mkdtemp(buf.data()))
        return makeError(std::string("cannot make a folder for the engine: ") + std::strerror(errno));
    auto *inst = new hyper_instance_t;
    inst->dir = buf.data();
    inst->endpoint = "tab.domain://" + inst->dir + "/domain/.s.PGSQL." + std::to_string(inst->port);
    // The argument texts are built before the fork: a child forked from a program with several
    // threads should not allocate memory before exec.
    const std::string listen = "--listen-connection=" + inst->endpoint;
    const std::string logDir = "--log-dir=" + inst->dir;
    const std::string out = inst->dir + "/hyperd.out";
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The engine ends with the process that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before prctl took effect, and no signal would come then. A
        // changed parent id shows that case.
        if (::getppid() != parent)
            ::_exit(1);
        // Output goes to a file so that it can be quoted if the start fails.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        const int nul = ::open("/dev/null", O_RDONLY);
        if (nul >= 0)
            ::dup2(nul, 0);
        ::execl(program.c_str(), program.c_str(), "run", "--skip-license", "--no-password",
                "--init-user=tableau_internal_user", listen.c_str(), logDir.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) {
        hyper_instance_close(inst);
        return makeError(std::string("cannot start the Hyper engine: ") + std::strerror(errno));
    }
    inst->pid = pid;
    // The empty database name is enough for a ping, as PQping asks whether the server accepts
    // connections and needs no valid database.
    const std::string info = connectionInfo(inst->dir, inst->port, "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        if (PQping(info.c_str()) == PQPING_OK)
            break;
        int status = 0;
        // An engine that has already exited won't answer, so it is reported at once instead of
        // after the 60 seconds.
        if (::waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) {
            // The output has to be read before hyper_instance_close, which removes the folder it
            // is in.
            std::string said;
            if (FILE *f = std::fopen(out.c_str(), "r")) {
                char line[512];
                while (std::fgets(line, sizeof line, f))
                    said += line;
                std::fclose(f);
            }
            // If the call above already collected the child, this one returns -1 and the pid is
            // dropped, because the system may give that number to another process. If the time ran
            // out, it returns 0 and the pid is kept so that the engine is stopped.
            inst->pid = ::waitpid(pid, &status, WNOHANG) == 0 ? pid : -1;
            hyper_instance_close(inst);
            return makeError("the Hyper engine did not start: " + said);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *instance = inst;
    return nullptr;
}

// The text belongs to the instance and is gone after hyper_instance_close.
const char *hyper_instance_get_endpoint_descriptor(const hyper_instance_t *instance)
{
    return instance ? instance->endpoint.c_str() : "";
}

void hyper_instance_close(hyper_instance_t *instance)
{
    if (!instance)
        return;
    // The test matters beyond tidiness: kill with -1 would signal every process this user may
    // signal.
    if (instance->pid > 0) {
        ::kill(instance->pid, SIGTERM);
        int status = 0;
        bool gone = false;
        // Waits up to 500 times 10 ms, about 5 seconds, for the engine to end by itself before it
        // is killed.
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = ::waitpid(instance->pid, &status, WNOHANG) == instance->pid;
            if (!gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            ::kill(instance->pid, SIGKILL);
            ::waitpid(instance->pid, &status, 0);
        }
    }
    // This comes after the engine is gone, as it writes to the folder while it runs. FTW_DEPTH
    // gives a folder's contents before the folder, which must be empty to be removed, and FTW_PHYS
    // keeps the walk from following links out of it.
    if (!instance->dir.empty())
        ::nftw(instance->dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    delete instance;
}

// Creates the database first if the mode asks for it, over a short connection of its own, then
// opens the connection that is returned. An empty "dbname" skips both the creation and the check
// for the file.
hyper_error_t *hyper_connect(const hyper_parameters_t *parameters, hyper_connection_t **connection, int createMode)
{
    *connection = nullptr;
    auto get = [&](const char *k) {
        auto it = parameters->values.find(k);
        return it == parameters->values.end() ? std::string() : it->second;
    };
    std::string dir;
    int port = 0;
    if (!parseEndpoint(get("endpoint"), &dir, &port))
        return makeError("the endpoint '" + get("endpoint") + "' is not understood");
    const std::string db = get("dbname");
    if (createMode != HYPER_DO_NOT_CREATE && !db.empty()) {
        // A database can't be the one connected to while it is dropped or does not exist yet, so
        // this connection names none.
        PGconn *admin = PQconnectdb(connectionInfo(dir, port, "").c_str());
        if (PQstatus(admin) != CONNECTION_OK) {
            // The message is read from the connection, so the error is made before PQfinish.
            hyper_error_t *e = engineError(admin, nullptr, "cannot reach the Hyper engine");
            PQfinish(admin);
            return e;
        }
        hyper_error_t *e = nullptr;
        const std::string name = quoteIdentifier(db);
        // A session that just ended may still hold the file for a moment.
        auto execWhenFree = [admin](const std::string &sql) {
            for (int attempt = 0;; ++attempt) {
                hyper_error_t *err = exec(admin, sql);
                // Only an error that contains "in use" is tried again. Attempts run from 0 to 50
                // with 100 ms between them, so the last error is returned after about 5 seconds.
                if (!err || attempt == 50 || err->message.find("in use") == std::string::npos)
                    return err;
                hyper_error_destroy(err);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        };
        // After a successful drop the plain IF NOT EXISTS form below creates the new database; a
        // failed drop skips creation and keeps the old error.
        if (createMode == HYPER_CREATE_AND_REPLACE)
            e = execWhenFree("DROP DATABASE IF EXISTS " + name);
        // HYPER_CREATE alone uses the form that fails on an existing database.
        if (!e)
            e = execWhenFree(createMode == HYPER_CREATE ? "CREATE DATABASE " + name : "CREATE DATABASE IF NOT EXISTS " + name);
        PQfinish(admin);
        if (e)
            return e;
    } else if (!db.empty() && ::access(db.c_str(), F_OK) != 0) {
        // The database name is a file path, so this can be told here, with a clearer message than
        // a failed connection gives.
        return makeError("the database file '" + db + "' does not exist");
    }
    PGconn *pg = PQconnectdb(connectionInfo(dir, port, db).c_str());
    if (PQstatus(pg) != CONNECTION_OK) {
        hyper_error_t *e = engineError(pg, nullptr, "");
        PQfinish(pg);
        return e;
    }
    *connection = new hyper_connection_t{pg};
    return nullptr;
}

// Rowsets and inserters keep using this connection when they are closed, so they must be closed
// first.
void hyper_disconnect(hyper_connection_t *connection)
{
    if (!connection)
        return;
    PQfinish(connection->pg);
    delete connection;
}

hyper_error_t *hyper_get_schema_names(hyper_connection_t *connection, const char *, hyper_string_list_t **names)
{
    *names = nullptr;
    return listOf(connection->pg,
                  "SELECT nspname FROM pg_catalog.pg_namespace WHERE nspname NOT IN "
                  "('pg_catalog','information_schema','pg_temp') ORDER BY nspname",
                  names);
}

// Checks the schema before listing, so that a wrong name is an error and not an empty list, which
// stands for a schema without tables.
hyper_error_t *hyper_get_table_names(hyper_connection_t *connection, const char *, const char *schema,
                                     hyper_string_list_t **names)
{
    *names = nullptr;
    // The engine takes no statement parameters here: the name goes in as a
    // quoted literal.
    const std::string name = schema ? schema : "";
    char *quoted = PQescapeLiteral(connection->pg, name.c_str(), name.size());
    if (!quoted)
        return engineError(connection->pg, nullptr, "");
    const std::string literal = quoted;
    PQfreemem(quoted);
    PGresult *r = nullptr;
    if (hyper_error_t *e = exec(connection->pg, "SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = " + literal, &r))
        return e;
    // count(*) gives one row even when nothing matches, so row 0 can be read without a check.
    const bool exists = std::atoi(PQgetvalue(r, 0, 0)) > 0;
    PQclear(r);
    if (!exists)
        return makeError("the schema '" + name + "' does not exist");
    return listOf(connection->pg,
                  "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON c.relnamespace = "
                  "n.oid WHERE n.nspname = " + literal + " AND c.relkind = 'r' ORDER BY c.relname",
                  names);
}

size_t hyper_string_list_size(const hyper_string_list_t *list)
{
    return list ? list->items.size() : 0;
}

// The text belongs to the list and lasts until the list is destroyed. An index out of range, or a
// null list, gives null.
const char *hyper_string_list_at(const hyper_string_list_t *list, int index)
{
    return list && index >= 0 && size_t(index) < list->items.size() ? list->items[size_t(index)].c_str() : nullptr;
}

void hyper_string_list_destroy(hyper_string_list_t *list)
{
    delete list;
}

hyper_error_t *hyper_create_schema(hyper_connection_t *connection, const char *, const char *schema, bool failIfExists)
{
    return exec(connection->pg, std::string("CREATE SCHEMA ") + (failIfExists ? "" : "IF NOT EXISTS ") +
                                    quoteIdentifier(schema ? schema : ""));
}

// Null names become empty texts, and an empty schema is left out of SQL later. The caller frees
// the definition with hyper_destroy_table_definition.
hyper_table_definition_t *hyper_create_table_definition(const char *database, const char *schema, const char *table, int, bool)
{
    auto *d = new hyper_table_definition_t;
    d->database = database ? database : "";
    d->schema = schema ? schema : "";
    d->table = table ? table : "";
    return d;
}

hyper_error_t *hyper_table_definition_add_column(hyper_table_definition_t *definition, const char *name, hyper_type_tag_t tag,
                                                 uint32_t modifier, const char *, bool nullable)
{
    Column c;
    c.name = name ? name : "";
    c.tag = tag;
    // Callers may pass 0 for no modifier; inside the layer that is written as all bits set, the
    // value typeName tests for.
    c.modifier = modifier == 0 ? uint32_t(-1) : modifier;
    c.nullable = nullable;
    // Refuses the type here, since CREATE TABLE would otherwise be built with a column that has no
    // type.
    if (typeName(c).empty())
        return makeError("column '" + c.name + "': type tag " + std::to_string(int(tag)) + " cannot be created");
    definition->columns.push_back(c);
    return nullptr;
}

// Gives a statement such as CREATE TABLE "s"."t" ("id" bigint NOT NULL, "note" text). Without
// failIfExists an existing table is left as it is and the call succeeds, even if its columns
// differ.
hyper_error_t *hyper_create_table(hyper_connection_t *connection, const hyper_table_definition_t *definition, bool failIfExists)
{
    std::string sql = std::string("CREATE TABLE ") + (failIfExists ? "" : "IF NOT EXISTS ") + qualified(*definition) + " (";
    for (size_t i = 0; i < definition->columns.size(); ++i) {
        const Column &c = definition->columns[i];
        sql += (i ? ", " : "") + quoteIdentifier(c.name) + " " + typeName(c) + (c.nullable ? "" : " NOT NULL");
    }
    return exec(connection->pg, sql + ")");
}

// Describes a SELECT * over the table instead of reading its types from the catalog, so tables and
// query results share one path for types, modifiers and nullability. The query is only prepared,
// so the size of the table does not matter to that step.
hyper_error_t *hyper_get_table_definition(hyper_connection_t *connection, const char *database, const char *schema,
                                          const char *table, hyper_table_definition_t **definition)
{
    *definition = nullptr;
    auto *d = hyper_create_table_definition(database, schema, table, 0, false);
    const std::string query = "SELECT * FROM " + qualified(*d);
    std::vector<Oid> tables;
    std::vector<int> cols;
    hyper_error_t *e = describe(connection->pg, query, &d->columns, &tables, &cols);
    if (!e)
        e = findNullability(connection->pg, query, d->columns, tables, cols);
    if (e) {
        // The half-filled definition is not handed out; definition stays null.
        delete d;
        return e;
    }
    *definition = d;
    return nullptr;
}

size_t hyper_table_definition_column_count(const hyper_table_definition_t *definition)
{
    return definition ? definition->columns.size() : 0;
}

hyper_type_tag_t hyper_table_definition_column_type_tag(const hyper_table_definition_t *definition, uint32_t column)
{
    return definition && column < definition->columns.size() ? definition->columns[column].tag : HYPER_UNSUPPORTED;
}

uint32_t hyper_table_definition_column_type_modifier(const hyper_table_definition_t *definition, uint32_t column)
{
    return definition && column < definition->columns.size() ? definition->columns[column].modifier : uint32_t(-1);
}

const char *hyper_table_definition_column_name(const hyper_table_definition_t *definition, uint32_t column)
{
    return definition && column < definition->columns.size() ? definition->columns[column].name.c_str() : nullptr;
}

void hyper_destroy_table_definition(hyper_table_definition_t *definition)
{
    delete definition;
}

// Undoes the packing shown in typeName: 655366 gives 2. A missing modifier, or one below the
// offset of 4, counts as scale 0.
uint32_t hyper_get_scale_from_modifier(uint32_t modifier)
{
    return modifier == uint32_t(-1) || modifier < 4 ? 0 : (modifier - 4) & 0xFFFF;
}

// Describes the query, settles nullability, then starts the COPY; the rows are fetched later by
// hyper_rowset_get_next_chunk. The order is fixed, because the first two steps need the connection
// free. The COPY form means the text must be a query that can stand in parentheses.
hyper_error_t *hyper_execute_query(hyper_connection_t *connection, const char *query, hyper_rowset_t **rowset)
{
    *rowset = nullptr;
    const std::string q = trimQuery(query);
    auto *rs = new hyper_rowset_t;
    rs->pg = connection->pg;
    std::vector<Oid> tables;
    std::vector<int> cols;
    hyper_error_t *e = describe(connection->pg, q, &rs->definition.columns, &tables, &cols);
    if (!e)
        e = findNullability(connection->pg, q, rs->definition.columns, tables, cols);
    if (!e) {
        PGresult *r = PQexec(connection->pg, ("COPY (" + q + ") TO STDOUT WITH (FORMAT hyperbinary)").c_str());
        if (PQresultStatus(r) != PGRES_COPY_OUT)
            e = engineError(connection->pg, r, "");
        else
            PQclear(r);
    }
    if (e) {
        delete rs;
        return e;
    }
    rs->copying = true;
    // The layout has one width and one flag per column, in column order, which is what parseRows
    // cuts the rows by.
    for (const Column &c : rs->definition.columns) {
        rs->layout.widths.push_back(widthOf(c.tag));
        rs->layout.nullable.push_back(c.nullable);
    }
    *rowset = rs;
    return nullptr;
}

// Points into the rowset, so it must not be destroyed by the caller or used after
// hyper_close_rowset.
const hyper_table_definition_t *hyper_rowset_get_table_definition(const hyper_rowset_t *rowset)
{
    return rowset ? &rowset->definition : nullptr;
}

// Alternates between parsing what is buffered and fetching more, until a limit is reached or the
// data ends. No error together with a null chunk means the end of the result. The chunk belongs to
// the caller.
hyper_error_t *hyper_rowset_get_next_chunk(hyper_rowset_t *rs, hyper_rowset_chunk_t **chunk)
{
    *chunk = nullptr;
    const size_t n = rs->definition.columns.size();
    auto *c = new hyper_rowset_chunk_t;
    c->columns = n;
    for (;;) {
        // Rows complete in what was received go into the chunk.
        const char *base = rs->pending.data();
        const char *p = base + rs->pendingStart;
        const char *end = base + rs->pending.size();
        // libpq may deliver less than the whole header at first, so it is checked once 19 bytes
        // are there.
        if (!rs->headerSeen && end - p >= 19) {
            if (std::memcmp(p, "HPRCPY", 6) != 0) {
                delete c;
                return makeError("the engine's data does not start with the expected header");
            }
            p += 19;
            rs->headerSeen = true;
        }
        if (rs->headerSeen)
            p = hyperbinary::parseRows(rs->layout, p, end, *c, chunkRows, chunkBytes);
        // Stored as an offset, because the append below can move the buffer and leave the pointers
        // dangling.
        rs->pendingStart = size_t(p - base);
        // Compacts once more than 1 MiB is used up and that is over half of the buffer. Fewer
        // bytes are then moved than dropped, so the copying stays in proportion to the data
        // received.
        if (rs->pendingStart > (1 << 20) && rs->pendingStart * 2 > rs->pending.size()) {
            rs->pending.erase(0, rs->pendingStart);
            rs->pendingStart = 0;
        }
        if (c->rows >= chunkRows || c->bytes.size() >= chunkBytes || rs->ended)
            break;
        char *buf = nullptr;
        const int got = PQgetCopyData(rs->pg, &buf, 0);
        if (got >= 0) {
            rs->pending.append(buf, size_t(got));
            PQfreemem(buf);
            continue;
        }
        rs->ended = true;
        rs->copying = false;
        PGresult *r = PQgetResult(rs->pg);
        hyper_error_t *e = nullptr;
        // -2 is a failure of the transfer itself. With -1 the data has ended, and the result tells
        // whether the statement succeeded, as an error can still come after many rows.
        if (got == -2 || PQresultStatus(r) != PGRES_COMMAND_OK)
            e = engineError(rs->pg, r, "");
        else
            PQclear(r);
        while ((r = PQgetResult(rs->pg)))
            PQclear(r);
        // All complete rows were parsed before this fetch, so bytes left over belong to a row that
        // was cut off.
        if (!e && rs->pendingStart != rs->pending.size())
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
    c->finish();
    *chunk = c;
    return nullptr;
}

// Hands out pointers into the chunk without copying. They last until hyper_destroy_rowset_chunk,
// and the caller must not free them.
hyper_error_t *hyper_rowset_chunk_field_values(hyper_rowset_chunk_t *chunk, size_t *columns, size_t *rows,
                                               const uint8_t *const **values, const size_t **sizes, const int8_t **nulls)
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

// Needed for each rowset, also one read to its end. If rows are still coming, the connection is
// brought back to a state where it takes the next statement.
void hyper_close_rowset(hyper_rowset_t *rowset)
{
    if (!rowset)
        return;
    if (rowset->copying) {
        // Stop a transfer that was not read to its end.
        if (PGcancel *cancel = PQgetCancel(rowset->pg)) {
            char why[256];
            PQcancel(cancel, why, sizeof why);
            PQfreeCancel(cancel);
        }
        char *buf = nullptr;
        int got;
        // Cancelling does not empty what is already on its way, so the rest is read and thrown
        // away, followed by the results that end the COPY.
        while ((got = PQgetCopyData(rowset->pg, &buf, 0)) >= 0)
            PQfreemem(buf);
        PGresult *r;
        while ((r = PQgetResult(rowset->pg)))
            PQclear(r);
    }
    delete rowset;
}

// Copies the definition, so the caller may destroy its own, and sends nothing to the engine. The
// COPY starts when a buffer is created.
hyper_error_t *hyper_create_inserter(hyper_connection_t *connection, const hyper_table_definition_t *definition,
                                     hyper_inserter_t **inserter)
{
    *inserter = nullptr;
    if (!connection || !definition)
        return makeError("no connection or no table definition");
    auto *ins = new hyper_inserter_t;
    ins->connection = connection;
    ins->definition = *definition;
    *inserter = ins;
    return nullptr;
}

// Works out the columns the values will come in, then opens the COPY on the connection. Until
// hyper_close_inserter the connection takes only rows, so other statements have to wait.
hyper_error_t *hyper_create_inserter_buffer(hyper_inserter_t *inserter, const hyper_table_definition_t *definition,
                                            const char *selectList, hyper_inserter_buffer_t **buffer)
{
    *buffer = nullptr;
    if (!inserter)
        return makeError("no inserter");
    if (inserter->copying)
        return makeError("the inserter already has a buffer");
    const hyper_table_definition_t &def = definition ? *definition : inserter->definition;
    auto *b = new hyper_inserter_buffer_t;
    b->inserter = inserter;
    std::string list;
    if (selectList && *selectList) {
        // Quoted names joined by ",".
        const std::string s = selectList;
        size_t i = 0;
        while (i < s.size()) {
            std::string name;
            if (s[i] == '"') {
                ++i;
                while (i < s.size()) {
                    // A doubled quote stands for one quote in the name: "a","b""c" gives the names
                    // a and b"c. This test has to precede the one for a single quote, which ends
                    // the name.
                    if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') {
                        name += '"';
                        i += 2;
                    } else if (s[i] == '"') {
                        ++i;
                        break;
                    } else {
                        name += s[i++];
                    }
                }
            } else {
                while (i < s.size() && s[i] != ',')
                    name += s[i++];
            }
            while (i < s.size() && s[i] != ',')
                ++i;
            ++i;
            const Column *found = nullptr;
            for (const Column &c : def.columns)
                if (c.name == name)
                    found = &c;
            // Checked here to give the column's name in the message, before the engine sees the
            // list.
            if (!found) {
                delete b;
                return makeError("the table has no column '" + name + "'");
            }
            // Copied in the order of the select list, which is also the order in which the values
            // must be added.
            b->columns.push_back(*found);
        }
        list = selectList;
    } else {
        b->columns = def.columns;
        for (size_t i = 0; i < def.columns.size(); ++i)
            list += (i ? "," : "") + quoteIdentifier(def.columns[i].name);
    }
    std::string target = qualified(def);
    bool geography = false;
    for (const Column &c : b->columns)
        geography = geography || c.tag == HYPER_GEOGRAPHY;
    if (geography) {
        // Counted up for each stage of the process, so two inserters on one connection do not ask
        // for the same temporary table.
        static int stages = 0;
        inserter->stage = "tessaril_stage_" + std::to_string(++stages);
        std::string create = "CREATE TEMPORARY TABLE " + quoteIdentifier(inserter->stage) + " (";
        std::string select;
        for (size_t i = 0; i < b->columns.size(); ++i) {
            Column &c = b->columns[i];
            const std::string name = quoteIdentifier(c.name);
            const bool geo = c.tag == HYPER_GEOGRAPHY;
            // Changes the buffer's own copy and not the definition. From here on the column is
            // created as text and takes bytes through hyper_inserter_buffer_add_binary.
            if (geo)
                c.tag = HYPER_TEXT;
            create += (i ? ", " : "") + name + " " + typeName(c);
            // Built in the same order as the column list, since INSERT ... SELECT pairs columns by
            // position.
            select += (i ? ", " : "") + (geo ? "CAST(" + name + " AS geography)" : name);
        }
        if (hyper_error_t *e = exec(inserter->connection->pg, create + ")")) {
            delete b;
            return e;
        }
        inserter->moveSql = "INSERT INTO " + target + " (" + list + ") SELECT " + select + " FROM " + quoteIdentifier(inserter->stage);
        target = quoteIdentifier(inserter->stage);
    }
    PGresult *r = PQexec(inserter->connection->pg,
                         ("COPY " + target + " (" + list + ") FROM STDIN WITH (FORMAT hyperbinary)").c_str());
    if (PQresultStatus(r) != PGRES_COPY_IN) {
        delete b;
        return engineError(inserter->connection->pg, r, "");
    }
    PQclear(r);
    inserter->copying = true;
    // The extra 64 KiB leaves room for the row that crosses the threshold, because data is sent at
    // the end of a row.
    b->data.reserve(sendThreshold + 65536);
    // 6 characters and 13 zero bytes make the 19-byte header, with the same start that the reading
    // side checks for.
    b->data.assign("HPRCPY", 6);
    b->data.append(13, '\0');
    *buffer = b;
    return nullptr;
}

namespace {

// Sends the buffered bytes when there are enough, or whatever there is with force. On failure the
// bytes stay in the buffer.
hyper_error_t *sendIfLarge(hyper_inserter_buffer_t *b, bool force)
{
    if (b->data.empty() || (!force && b->data.size() < sendThreshold))
        return nullptr;
    PGconn *pg = b->inserter->connection->pg;
    if (PQputCopyData(pg, b->data.data(), int(b->data.size())) != 1)
        return engineError(pg, nullptr, "sending rows");
    b->data.clear();
    return nullptr;
}

// The column the next value goes to, its null byte written.
hyper_error_t *nextColumn(hyper_inserter_buffer_t *b, const Column **column)
{
    if (b->columns.empty())
        return makeError("the inserter has no columns");
    *column = &b->columns[b->next];
    if ((*column)->nullable)
        b->data += '\0';
    return nullptr;
}

hyper_error_t *advance(hyper_inserter_buffer_t *b)
{
    // Size is checked at the end of a row, so a row of many columns is not looked at after each
    // value.
    if (++b->next == b->columns.size()) {
        b->next = 0;
        return sendIfLarge(b, false);
    }
    return nullptr;
}

hyper_error_t *wrongType(const Column *c, const char *what)
{
    return makeError(std::string("column '") + c->name + "' of type " + typeName(*c) + " takes no " + what);
}

} // namespace

// Does not go through nextColumn, which would write the byte for a present value. A NULL is the
// byte 1 with no value after it.
hyper_error_t *hyper_inserter_buffer_add_null(hyper_inserter_buffer_t *b)
{
    if (b->columns.empty())
        return makeError("the inserter has no columns");
    const Column &c = b->columns[b->next];
    if (!c.nullable)
        return makeError("column '" + c.name + "' cannot be NULL");
    b->data += '\x01';
    return advance(b);
}

// Takes the engine's raw integers for types that are stored as such. For a numeric that is the
// unscaled value: 12.34 in a numeric(10,2) column is passed as 1234, while
// hyper_inserter_buffer_add_double does that scaling itself.
hyper_error_t *hyper_inserter_buffer_add_int64(hyper_inserter_buffer_t *b, int64_t v)
{
    const Column *c = nullptr;
    if (hyper_error_t *e = nextColumn(b, &c))
        return e;
    switch (c->tag) {
    case HYPER_BIG_INT:
    case HYPER_NUMERIC:
    case HYPER_TIME:
    case HYPER_TIMESTAMP:
    case HYPER_TIMESTAMP_TZ: append(b->data, v); break;
    case HYPER_INT:
    case HYPER_OID:
    case HYPER_DATE:
        if (v < INT32_MIN || v > int64_t(UINT32_MAX)) {
            b->data.pop_back();
            return makeError("value " + std::to_string(v) + " does not fit column '" + c->name + "'");
        }
        append(b->data, int32_t(v));
        break;
    case HYPER_SMALL_INT:
        if (v < INT16_MIN || v > INT16_MAX) {
            b->data.pop_back();
            return makeError("value " + std::to_string(v) + " does not fit column '" + c->name + "'");
        }
        append(b->data, int16_t(v));
        break;
    // Any value other than 0 is written as 1, so the column gets a proper boolean byte.
    case HYPER_BOOL: b->data += char(v != 0); break;
    case HYPER_DOUBLE: append(b->data, double(v)); break;
    default:
        // Takes back the null byte from nextColumn; a column that is not nullable has none, and
        // popping there would damage the value before it.
        if (c->nullable)
            b->data.pop_back();
        return wrongType(c, "integers");
    }
    return advance(b);
}

hyper_error_t *hyper_inserter_buffer_add_double(hyper_inserter_buffer_t *b, double v)
{
    const Column *c = nullptr;
    if (hyper_error_t *e = nextColumn(b, &c))
        return e;
    if (c->tag == HYPER_DOUBLE) {
        append(b->data, v);
    } else if (c->tag == HYPER_NUMERIC) {
        // Numerics are stored as integers scaled by the column's scale: 12.34 with scale 2 becomes
        // 1234. llround goes to the nearest integer, halves away from zero, so 2.5 with scale 0
        // becomes 3.
        append(b->data, int64_t(std::llround(v * std::pow(10.0, hyper_get_scale_from_modifier(c->modifier)))));
    } else {
        if (c->nullable)
            b->data.pop_back();
        return wrongType(c, "doubles");
    }
    return advance(b);
}

hyper_error_t *hyper_inserter_buffer_add_binary(hyper_inserter_buffer_t *b, const uint8_t *value, size_t size)
{
    const Column *c = nullptr;
    if (hyper_error_t *e = nextColumn(b, &c))
        return e;
    // Fixed-width columns are refused because their values have no length in front, and the length
    // field has four bytes, which sets the upper limit.
    if (widthOf(c->tag) >= 0 || size > UINT32_MAX) {
        if (c->nullable)
            b->data.pop_back();
        return wrongType(c, "texts or bytes");
    }
    append(b->data, uint32_t(size));
    b->data.append(reinterpret_cast<const char *>(value), size);
    return advance(b);
}

hyper_error_t *hyper_inserter_buffer_add_date(hyper_inserter_buffer_t *b, int32_t year, int16_t month, int16_t day)
{
    const Column *c = nullptr;
    if (hyper_error_t *e = nextColumn(b, &c))
        return e;
    // The Julian day number, which is what the engine's date column holds.
    const uint32_t jd = hyper_encode_date({year, month, day});
    if (c->tag == HYPER_DATE) {
        append(b->data, jd);
    } else if (c->tag == HYPER_TIMESTAMP || c->tag == HYPER_TIMESTAMP_TZ) {
        // Midnight of that day in microseconds: day 2451545 gives 211813488000000000. The day is
        // widened first, as the product does not fit 32 bits.
        append(b->data, int64_t(jd) * 86400000000LL);
    } else {
        if (c->nullable)
            b->data.pop_back();
        return wrongType(c, "dates");
    }
    return advance(b);
}

// Has to be called after the last value and before the buffer is destroyed, since neither
// hyper_inserter_buffer_destroy nor hyper_close_inserter sends what is left. The rows still depend
// on the COPY being ended well.
hyper_error_t *hyper_inserter_buffer_flush(hyper_inserter_buffer_t *b)
{
    return b ? sendIfLarge(b, true) : makeError("no buffer");
}

// Frees the memory alone: the COPY stays open until hyper_close_inserter.
void hyper_inserter_buffer_destroy(hyper_inserter_buffer_t *buffer)
{
    delete buffer;
}

// Ends the COPY, moves staged rows if there are any, and frees the inserter whether or not an
// error is returned. With insertData false the rows are dropped.
hyper_error_t *hyper_close_inserter(hyper_inserter_t *inserter, bool insertData)
{
    if (!inserter)
        return nullptr;
    hyper_error_t *e = nullptr;
    if (inserter->copying) {
        PGconn *pg = inserter->connection->pg;
        inserter->copying = false;
        // A COPY is one statement: ending it with an error drops its rows.
        PQputCopyEnd(pg, insertData ? nullptr : "the rows were discarded");
        PGresult *r = PQgetResult(pg);
        // When discarding, the COPY is ended with an error on purpose, so its failed result is
        // expected and not reported.
        if (insertData && PQresultStatus(r) != PGRES_COMMAND_OK)
            e = engineError(pg, r, "");
        else
            PQclear(r);
        while ((r = PQgetResult(pg)))
            PQclear(r);
    }
    if (!inserter->stage.empty()) {
        PGconn *pg = inserter->connection->pg;
        // Skipped after a failed COPY, so the first error is the one the caller sees.
        if (!e && insertData)
            e = exec(pg, inserter->moveSql);
        // The temporary table is dropped in each case. Failing to drop it does not affect the
        // inserted rows, so that error is destroyed and not returned.
        if (hyper_error_t *dropped = exec(pg, "DROP TABLE IF EXISTS " + quoteIdentifier(inserter->stage)))
            hyper_error_destroy(dropped);
    }
    delete inserter;
    return e;
}

uint32_t hyper_encode_date(hyper_date_components_t date)
{
    return uint32_t(julianDay(date.year, date.month, date.day));
}

// For 2451545, f is 2452959 and e is 9811839, which give g = 306 and h = 1532. That yields day 1,
// month 1 and year 2000, the date hyper_encode_date started from.
hyper_date_components_t hyper_decode_date(uint32_t jd)
{
    // The inverse of the Julian day number of the proleptic Gregorian calendar.
    const int64_t f = int64_t(jd) + 1401 + (((4 * int64_t(jd) + 274277) / 146097) * 3) / 4 - 38;
    const int64_t e = 4 * f + 3;
    const int64_t g = (e % 1461) / 4;
    const int64_t h = 5 * g + 2;
    hyper_date_components_t d;
    d.day = int16_t((h % 153) / 5 + 1);
    d.month = int16_t(((h / 153 + 2) % 12) + 1);
    d.year = int32_t(e / 1461 - 4716 + (12 + 2 - d.month) / 12);
    return d;
}

// Microseconds since midnight: 13:45:30.5 is 49530 seconds and so 49530500000. The parts are
// widened before multiplying, and their ranges are not checked.
uint64_t hyper_encode_time(hyper_time_components_t t)
{
    return ((uint64_t(t.hour) * 60 + uint64_t(t.minute)) * 60 + uint64_t(t.second)) * 1000000 + uint64_t(t.microsecond);
}

// Splits off the smallest unit first. The hour is what remains and is not reduced, so 24:00:00
// comes back as hour 24.
hyper_time_components_t hyper_decode_time(uint64_t v)
{
    hyper_time_components_t t;
    t.microsecond = int32_t(v % 1000000);
    v /= 1000000;
    t.second = int8_t(v % 60);
    v /= 60;
    t.minute = int8_t(v % 60);
    t.hour = int8_t(v / 60);
    return t;
}

// Reads a decimal text into the scaled integer that numeric columns store. With scale 2, "-12.3"
// gives 123 with one decimal, is padded to 1230 and returned as -1230. On an error value is left
// untouched.
hyper_error_t *hyper_parse_numeric(const char *text, size_t length, uint32_t precision, uint32_t scale, int64_t *value)
{
    int64_t v = 0;
    bool negative = false, point = false, any = false;
    uint32_t digits = 0, decimals = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        // A sign counts in the first place alone; elsewhere it falls through to "not a number", as
        // does a second point.
        if (i == 0 && (c == '-' || c == '+')) {
            negative = c == '-';
        } else if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            // This cuts off instead of rounding: "1.239" with scale 2 gives 123, where
            // hyper_inserter_buffer_add_double would give 124.
            if (point && decimals == scale)
                continue; // digits beyond the scale are dropped
            // Eighteen digits fit a 64-bit integer whatever they are, so neither v nor its
            // negation can overflow.
            if (++digits > 18)
                return makeError("too many digits for a numeric");
            v = v * 10 + (c - '0');
            decimals += point;
            any = true;
        } else {
            return makeError("not a number");
        }
    }
    if (!any)
        return makeError("not a number");
    // Pads with zeros up to the scale. The padding counts towards the limit of 18, so "5" with
    // scale 18 is refused.
    for (; decimals < scale; ++decimals) {
        if (++digits > 18)
            return makeError("too many digits for a numeric");
        v *= 10;
    }
    if (precision && digits > precision && v != 0)
        return makeError("the number does not fit the precision");
    *value = negative ? -v : v;
    return nullptr;
}

} // extern "C"
