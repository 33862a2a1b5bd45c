// The inserter: rows encoded into the engine's binary COPY format and sent
// in pieces of about a megabyte; geography through a temporary table. A
// batch closed without waiting is sent and committed by the connection's
// finisher thread while the caller fills the next one.

#include "hyperapi_p.h"

#include <atomic>
#include <cmath>
#include <cstring>

using namespace hyperapi;

namespace hyperapi {

hyper_error_t *startCopy(PGconn *pg, const std::string &sql)
{
    PGresult *r = PQexec(pg, sql.c_str());
    if (PQresultStatus(r) != PGRES_COPY_IN)
        return engineError(pg, r, "");
    PQclear(r);
    return nullptr;
}

hyper_error_t *endCopy(PGconn *pg, const std::string &data)
{
    hyper_error_t *e = nullptr;
    if (!sendInParts(data.data(), data.size(), copyPartBytes,
                     [pg](const char *part, int n) { return PQputCopyData(pg, part, n) == 1; }))
        e = engineError(pg, nullptr, "sending rows");
    PQputCopyEnd(pg, e ? "the rows were not all sent" : nullptr);
    PGresult *r = PQgetResult(pg);
    if (!e && PQresultStatus(r) != PGRES_COMMAND_OK)
        e = engineError(pg, r, "");
    else
        PQclear(r);
    while ((r = PQgetResult(pg)))
        PQclear(r);
    return e;
}

PGconn *idle(hyper_connection_t *c)
{
    if (c->finisher) {
        if (hyper_error_t *e = c->finisher->wait()) {
            if (c->failed)
                hyper_error_destroy(e);
            else
                c->failed = e;
        }
    }
    return c->pg;
}

CopyFinisher::CopyFinisher(PGconn *pg) : m_pg(pg), m_thread([this] { run(); }) {}

CopyFinisher::~CopyFinisher()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
    hyper_error_destroy(m_error);
}

void CopyFinisher::hand(std::string startSql, std::string data)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_startSql = std::move(startSql);
        m_data = std::move(data);
        m_inHand = true;
    }
    m_changed.notify_all();
}

hyper_error_t *CopyFinisher::wait()
{
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [this] { return !m_inHand; });
    hyper_error_t *e = m_error;
    m_error = nullptr;
    return e;
}

void CopyFinisher::run()
{
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        // A COPY in hand is ended before the thread stops.
        m_changed.wait(hold, [this] { return m_inHand || m_stop; });
        if (!m_inHand)
            return;
        const std::string sql = std::move(m_startSql);
        const std::string data = std::move(m_data);
        hold.unlock();
        hyper_error_t *e = sql.empty() ? nullptr : startCopy(m_pg, sql);
        if (!e)
            e = endCopy(m_pg, data);
        hold.lock();
        m_error = e;
        m_inHand = false;
        m_changed.notify_all();
    }
}

} // namespace hyperapi

namespace {

constexpr size_t sendThreshold = 1 << 20;

template <class T> void append(std::string &s, T v)
{
    const size_t at = s.size();
    s.resize(at + sizeof v);
    std::memcpy(&s[at], &v, sizeof v);
}

// Drops an inserter's rows: an open COPY is ended with an error.
void dropCopy(hyper_inserter_t *ins)
{
    if (!ins->copying)
        return;
    PGconn *pg = idle(ins->connection);
    ins->copying = false;
    PQputCopyEnd(pg, "the rows were discarded");
    while (PGresult *r = PQgetResult(pg))
        PQclear(r);
}

// The failure of a commit handed over before, which this inserter's rows
// may not land after: reported once, by the caller.
hyper_error_t *takeFailure(hyper_connection_t *c)
{
    idle(c);
    hyper_error_t *e = c->failed;
    c->failed = nullptr;
    return e;
}

void forget(hyper_inserter_t *ins)
{
    if (ins->buffer)
        ins->buffer->inserter = nullptr;
    delete ins;
}

hyper_error_t *sendIfLarge(hyper_inserter_buffer_t *b, bool force)
{
    if (b->data.empty() || (!force && b->data.size() < sendThreshold))
        return nullptr;
    hyper_inserter_t *ins = b->inserter;
    if (!ins)
        return makeError("the inserter of this buffer was closed");
    if (!ins->copying) {
        // Its rows wait for the commit before them; a flush leaves them
        // for the close, a buffer grown large starts the COPY now.
        if (force)
            return nullptr;
        if (hyper_error_t *e = takeFailure(ins->connection))
            return e;
        if (hyper_error_t *e = startCopy(idle(ins->connection), ins->copySql))
            return e;
        ins->copying = true;
        ins->copySql.clear();
    }
    PGconn *pg = idle(ins->connection);
    if (!sendInParts(b->data.data(), b->data.size(), copyPartBytes,
                     [pg](const char *part, int n) { return PQputCopyData(pg, part, n) == 1; }))
        return engineError(pg, nullptr, "sending rows");
    b->data.clear();
    return nullptr;
}

// The column the next value goes to. Its null byte is written with the
// value, once the value is accepted: a refused value leaves the buffer as
// it was.
hyper_error_t *nextColumn(hyper_inserter_buffer_t *b, const Column **column)
{
    if (b->columns.empty())
        return makeError("the inserter has no columns");
    *column = &b->columns[b->next];
    return nullptr;
}

void present(hyper_inserter_buffer_t *b, const Column *c)
{
    if (c->nullable)
        b->data += '\0';
}

hyper_error_t *doesNotFit(const Column *c, int64_t v)
{
    return makeError("value " + std::to_string(v) + " does not fit column '" + c->name + "' of type " + typeName(*c));
}

hyper_error_t *advance(hyper_inserter_buffer_t *b)
{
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

extern "C" {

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

hyper_error_t *hyper_create_inserter_buffer(hyper_inserter_t *inserter, const hyper_table_definition_t *definition,
                                            const char *selectList, hyper_inserter_buffer_t **buffer)
{
    *buffer = nullptr;
    if (!inserter)
        return makeError("no inserter");
    if (inserter->buffer || inserter->copying || !inserter->copySql.empty())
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
            if (!found) {
                delete b;
                return makeError("the table has no column '" + name + "'");
            }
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
        // Inserters may be made on several threads at once.
        static std::atomic<int> stages{0};
        inserter->stage = "tessaril_stage_" + std::to_string(++stages);
        std::string create = "CREATE TEMPORARY TABLE " + quoteIdentifier(inserter->stage) + " (";
        std::string select;
        for (size_t i = 0; i < b->columns.size(); ++i) {
            Column &c = b->columns[i];
            const std::string name = quoteIdentifier(c.name);
            const bool geo = c.tag == HYPER_GEOGRAPHY;
            if (geo)
                c.tag = HYPER_TEXT;
            create += (i ? ", " : "") + name + " " + typeName(c);
            select += (i ? ", " : "") + (geo ? "CAST(" + name + " AS geography)" : name);
        }
        if (hyper_error_t *e = exec(idle(inserter->connection), create + ")")) {
            delete b;
            return e;
        }
        inserter->moveSql =
            "INSERT INTO " + target + " (" + list + ") SELECT " + select + " FROM " + quoteIdentifier(inserter->stage);
        target = quoteIdentifier(inserter->stage);
    }
    const std::string copy = "COPY " + target + " (" + list + ") FROM STDIN WITH (FORMAT hyperbinary)";
    if (inserter->connection->finisher && inserter->stage.empty()) {
        // A commit may be under way: the COPY starts when it has ended.
        inserter->copySql = copy;
    } else {
        if (hyper_error_t *e = startCopy(idle(inserter->connection), copy)) {
            delete b;
            return e;
        }
        inserter->copying = true;
    }
    inserter->buffer = b;
    b->data.reserve(sendThreshold + 65536);
    b->data.assign("HPRCPY", 6);
    b->data.append(13, '\0');
    *buffer = b;
    return nullptr;
}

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
    case HYPER_TIMESTAMP_TZ:
        present(b, c);
        append(b->data, v);
        break;
    case HYPER_INT:
        // Never wrapped: 3000000000 is not -1294967296.
        if (v < INT32_MIN || v > INT32_MAX)
            return doesNotFit(c, v);
        present(b, c);
        append(b->data, int32_t(v));
        break;
    case HYPER_OID:
    case HYPER_DATE:
        if (v < 0 || v > int64_t(UINT32_MAX))
            return doesNotFit(c, v);
        present(b, c);
        append(b->data, uint32_t(v));
        break;
    case HYPER_SMALL_INT:
        if (v < INT16_MIN || v > INT16_MAX)
            return doesNotFit(c, v);
        present(b, c);
        append(b->data, int16_t(v));
        break;
    case HYPER_BOOL:
        present(b, c);
        b->data += char(v != 0);
        break;
    case HYPER_DOUBLE:
        present(b, c);
        append(b->data, double(v));
        break;
    default:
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
        present(b, c);
        append(b->data, v);
    } else if (c->tag == HYPER_NUMERIC) {
        present(b, c);
        append(b->data, int64_t(std::llround(v * std::pow(10.0, hyper_get_scale_from_modifier(c->modifier)))));
    } else {
        return wrongType(c, "doubles");
    }
    return advance(b);
}

hyper_error_t *hyper_inserter_buffer_add_binary(hyper_inserter_buffer_t *b, const uint8_t *value, size_t size)
{
    const Column *c = nullptr;
    if (hyper_error_t *e = nextColumn(b, &c))
        return e;
    if (widthOf(c->tag) >= 0 || size > UINT32_MAX)
        return wrongType(c, "texts or bytes");
    present(b, c);
    append(b->data, uint32_t(size));
    b->data.append(reinterpret_cast<const char *>(value), size);
    return advance(b);
}

hyper_error_t *hyper_inserter_buffer_add_date(hyper_inserter_buffer_t *b, int32_t year, int16_t month, int16_t day)
{
    const Column *c = nullptr;
    if (hyper_error_t *e = nextColumn(b, &c))
        return e;
    const uint32_t jd = hyper_encode_date({year, month, day});
    if (c->tag == HYPER_DATE) {
        present(b, c);
        append(b->data, jd);
    } else if (c->tag == HYPER_TIMESTAMP || c->tag == HYPER_TIMESTAMP_TZ) {
        present(b, c);
        append(b->data, int64_t(jd) * 86400000000LL);
    } else {
        return wrongType(c, "dates");
    }
    return advance(b);
}

hyper_error_t *hyper_inserter_buffer_flush(hyper_inserter_buffer_t *b)
{
    return b ? sendIfLarge(b, true) : makeError("no buffer");
}

void hyper_inserter_buffer_destroy(hyper_inserter_buffer_t *buffer)
{
    if (buffer && buffer->inserter)
        buffer->inserter->buffer = nullptr;
    delete buffer;
}

hyper_error_t *hyper_close_inserter(hyper_inserter_t *inserter, bool insertData)
{
    if (!inserter)
        return nullptr;
    hyper_error_t *e = insertData ? takeFailure(inserter->connection) : nullptr;
    if (e || !insertData) {
        // A COPY is one statement: ending it with an error drops its rows.
        dropCopy(inserter);
    } else if (inserter->copying || !inserter->copySql.empty()) {
        PGconn *pg = idle(inserter->connection);
        if (!inserter->copying)
            e = startCopy(pg, inserter->copySql);
        if (!e) {
            inserter->copying = false;
            e = endCopy(pg, inserter->buffer ? inserter->buffer->data : std::string());
            if (inserter->buffer)
                inserter->buffer->data.clear();
        }
    }
    if (!inserter->stage.empty()) {
        PGconn *pg = idle(inserter->connection);
        if (!e && insertData)
            e = exec(pg, inserter->moveSql);
        if (hyper_error_t *dropped = exec(pg, "DROP TABLE IF EXISTS " + quoteIdentifier(inserter->stage)))
            hyper_error_destroy(dropped);
    }
    forget(inserter);
    return e;
}

hyper_error_t *hyper_close_inserter_async(hyper_inserter_t *inserter)
{
    if (!inserter)
        return nullptr;
    // Geography moves through a table of the session: no gain in handing
    // that over.
    if (!inserter->stage.empty() || (!inserter->copying && inserter->copySql.empty()))
        return hyper_close_inserter(inserter, true);
    hyper_connection_t *c = inserter->connection;
    if (hyper_error_t *e = takeFailure(c)) {
        dropCopy(inserter);
        forget(inserter);
        return e;
    }
    std::string data;
    if (inserter->buffer)
        data.swap(inserter->buffer->data);
    if (!c->finisher)
        c->finisher = std::make_unique<CopyFinisher>(c->pg);
    c->finisher->hand(inserter->copying ? std::string() : inserter->copySql, std::move(data));
    inserter->copying = false;
    forget(inserter);
    return nullptr;
}

hyper_error_t *hyper_wait_for_inserts(hyper_connection_t *connection)
{
    return connection ? takeFailure(connection) : makeError("no connection");
}

} // extern "C"
