// Connections to the engine's databases (Hyper files) and the statements
// run on them.

#include "hyperapi_p.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace hyperapi {

namespace {

// Goes into the connection string without escaping, so it must hold no blanks, quotes or
// backslashes.
constexpr const char *engineUser = "tableau_internal_user";

} // namespace

// Doubles each inner quote, so a"b becomes "a""b" and cannot end the identifier early. Quoting
// also keeps upper and lower case as given.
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

// Leaves the database out, and the schema too when it is empty; the engine then looks the table up
// by its own rules.
std::string qualified(const hyper_table_definition_t &d)
{
    std::string out;
    if (!d.schema.empty())
        out = quoteIdentifier(d.schema) + ".";
    return out + quoteIdentifier(d.table);
}

// Runs a statement that returns nothing or rows; null on success.
hyper_error_t *exec(PGconn *pg, const std::string &sql, PGresult **keep)
{
    PGresult *r = PQexec(pg, sql.c_str());
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
        return engineError(pg, r, "");
    // A caller that passes keep owns the result and must call PQclear() on it. On an error keep is
    // not written.
    if (keep)
        *keep = r;
    else
        PQclear(r);
    return nullptr;
}

std::string connectionInfo(const std::string &dir, int port, const std::string &dbname)
{
    // Quotes a value by libpq's rules for connection strings, where a backslash, not a doubled
    // quote, does the escaping: it's becomes 'it\'s'. An empty value keeps its quotes, without
    // which it could not be written.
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

// The name a file is known by on its connection: its name without the folder
// and the last suffix, as when the engine opens it itself.
std::string attachName(const std::string &file)
{
    const size_t slash = file.rfind('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name.empty() ? std::string("db") : name;
}

// "tab.domain://DIR/domain/.s.PGSQL.N": the socket folder and the port.
bool parseEndpoint(const std::string &endpoint, std::string *dir, int *port)
{
    const std::string prefix = "tab.domain://";
    const std::string marker = "/domain/.s.PGSQL.";
    if (endpoint.compare(0, prefix.size(), prefix) != 0)
        return false;
    // Searched from the end, so a folder whose own name contains the marker is still split at the
    // right place.
    const size_t at = endpoint.rfind(marker);
    if (at == std::string::npos || at < prefix.size())
        return false;
    *dir = endpoint.substr(prefix.size(), at - prefix.size());
    *port = std::atoi(endpoint.c_str() + at + marker.size());
    // atoi() gives 0 when no digits follow, which is refused here. Both outputs have been written
    // by then, so they count only when the result is true.
    return *port > 0;
}

} // namespace hyperapi

using namespace hyperapi;

extern "C" {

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
        PGconn *admin = PQconnectdb(connectionInfo(dir, port, "").c_str());
        if (PQstatus(admin) != CONNECTION_OK) {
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
                if (!err || attempt == 50 || err->message.find("in use") == std::string::npos)
                    return err;
                hyper_error_destroy(err);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        };
        if (createMode == HYPER_CREATE_AND_REPLACE)
            e = execWhenFree("DROP DATABASE IF EXISTS " + name);
        if (!e)
            e = execWhenFree(createMode == HYPER_CREATE ? "CREATE DATABASE " + name
                                                        : "CREATE DATABASE IF NOT EXISTS " + name);
        PQfinish(admin);
        if (e)
            return e;
    } else if (!db.empty() && ::access(db.c_str(), F_OK) != 0) {
        return makeError("the database file '" + db + "' does not exist");
    }
    // A file that is only read is attached read-only: a plain attach opens
    // it for writing, cuts bytes past its last page and takes a lock that
    // keeps every other reader out.
    const bool readOnly = createMode == HYPER_DO_NOT_CREATE && !db.empty();
    PGconn *pg = PQconnectdb(connectionInfo(dir, port, readOnly ? "" : db).c_str());
    if (PQstatus(pg) != CONNECTION_OK) {
        hyper_error_t *e = engineError(pg, nullptr, "");
        PQfinish(pg);
        return e;
    }
    if (readOnly) {
        if (hyper_error_t *e = exec(pg, "ATTACH DATABASE " + quoteIdentifier(db) + " AS " +
                                            quoteIdentifier(attachName(db)) + " WITH (access_mode = 'readonly')")) {
            PQfinish(pg);
            return e;
        }
    }
    *connection = new hyper_connection_t;
    (*connection)->pg = pg;
    return nullptr;
}

hyper_error_t *hyper_detach_all_databases(hyper_connection_t *connection)
{
    if (!connection)
        return makeError("no connection");
    PGresult *r = nullptr;
    PGconn *pg = idle(connection);
    // The session's own database, which the connection attached.
    if (hyper_error_t *e = exec(pg, "SELECT current_database()", &r))
        return e;
    const bool any = PQntuples(r) == 1 && !PQgetisnull(r, 0, 0) && *PQgetvalue(r, 0, 0);
    const std::string name = any ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
    return any ? exec(pg, "DETACH DATABASE " + quoteIdentifier(name)) : nullptr;
}

void hyper_disconnect(hyper_connection_t *connection)
{
    if (!connection)
        return;
    // A commit still under way ends first; nobody asked for its result.
    connection->finisher.reset();
    hyper_error_destroy(connection->failed);
    // The session lets its database go before it ends: the engine ends a
    // session after the connection has closed, and a file replaced while an
    // ended session still lets go of it can bring the engine down.
    if (PQstatus(connection->pg) == CONNECTION_OK)
        if (hyper_error_t *e = hyper_detach_all_databases(connection))
            hyper_error_destroy(e);
    PQfinish(connection->pg);
    delete connection;
}

} // extern "C"
