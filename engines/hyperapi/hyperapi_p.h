// The Hyper API layer's own parts, shared by its files and by nothing else.
//
// The Hyper API layer over the Hyper engine program (hyperd), which speaks
// the PostgreSQL protocol: catalog and queries through libpq, bulk data in
// and out in the engine's own binary COPY format ("hyperbinary": a 19-byte
// header, then per row and column a null byte for nullable columns and the
// value, little-endian; texts and bytes with a 4-byte length).
#ifndef TESSARIL_HYPERAPI_P_H
#define TESSARIL_HYPERAPI_P_H

#include "hyperapi.h"
#include "hyperbinary.h"

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <semaphore.h>
#include <sys/types.h>
#include <thread>
#include <vector>

struct hyper_error_t {
    int code = 1;
    std::string sqlstate;
    std::string message;
    std::string hint;
};

struct hyper_parameters_t {
    std::map<std::string, std::string> values;
    const hyper_instance_t *instance = nullptr;
};

struct hyper_instance_t {
    pid_t pid = -1;
    std::string dir;
    // Held while the instance lives: a folder whose lock nobody holds was
    // left by a process that was killed, and the next instance removes it.
    int ownerLock = -1;
    int port = 7483;
    std::string endpoint;
};

namespace hyperapi {

// Ends the COPYs that hyper_close_inserter_async hands over, on a thread of
// its own, one at a time: the engine inserts and commits a batch while the
// caller fills the next. While a COPY is in hand only the thread uses the
// connection.
class CopyFinisher {
public:
    explicit CopyFinisher(PGconn *pg);
    ~CopyFinisher(); // waits for the COPY in hand
    CopyFinisher(const CopyFinisher &) = delete;
    CopyFinisher &operator=(const CopyFinisher &) = delete;

    // A COPY whose start is startSql (empty: it is open already) and whose
    // rows still to send are data. The finisher must be idle (wait()).
    void hand(std::string startSql, std::string data);
    // Waits until the COPY in hand has ended: its error, or null.
    hyper_error_t *wait();

private:
    void run();

    PGconn *m_pg;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_inHand = false; // under the lock, as are the three below
    bool m_stop = false;
    std::string m_startSql, m_data;
    hyper_error_t *m_error = nullptr;
    std::thread m_thread;
};

} // namespace hyperapi

struct hyper_connection_t {
    PGconn *pg = nullptr;
    std::unique_ptr<hyperapi::CopyFinisher> finisher; // made at the first handover
    // A handed-over commit that failed, until a call reports it: every
    // later insert is dropped meanwhile, so that no batch lands after one
    // that did not.
    hyper_error_t *failed = nullptr;
};

namespace hyperapi {

struct Column {
    std::string name;
    hyper_type_tag_t tag = HYPER_UNSUPPORTED;
    uint32_t modifier = uint32_t(-1);
    bool nullable = true;
};

} // namespace hyperapi

struct hyper_table_definition_t {
    std::string database;
    std::string schema;
    std::string table;
    std::vector<hyperapi::Column> columns;
};

struct hyper_string_list_t {
    std::vector<std::string> items;
};

struct hyper_rowset_chunk_t : hyperbinary::Chunk {};

// The rows are received and cut into chunks by a thread of the rowset's
// own, a few chunks ahead of the caller, so that the engine's sending and
// the caller's use of the rows overlap. While it runs, only it uses the
// connection; the fields above the lock are its own then.
struct hyper_rowset_t {
    PGconn *pg = nullptr;
    hyper_table_definition_t definition;
    hyperbinary::Layout layout; // each column's value size and nullability
    std::vector<char> pending;  // bytes received for the next chunk
    size_t parsed = 0;          // where in them the next row begins
    size_t lastFields = 0;      // fields of the last chunk, to size the next
    bool headerSeen = false;
    bool ended = false;
    bool copying = false;

    std::thread fetcher;
    // A token in items for every chunk put in ready, and one after the
    // last; a token in slots for every chunk the fetcher may still make.
    // The semaphores order the two threads' use of what follows.
    sem_t items;
    sem_t slots;
    std::mutex lock;
    std::deque<hyper_rowset_chunk_t *> ready; // chunks in order, under the lock
    hyper_error_t *failure = nullptr;         // after the ready chunks
    std::atomic<bool> finished{false};        // the fetcher has ended
    bool endTaken = false;                    // the caller's: it took the last token
    std::atomic<bool> stop{false};            // the caller closes the rowset
};

struct hyper_inserter_t {
    hyper_connection_t *connection = nullptr;
    hyper_table_definition_t definition;
    bool copying = false; // its COPY is open on the connection
    // The COPY that starts it, while it waits for a commit handed over
    // before it: its rows stay in the buffer until then.
    std::string copySql;
    hyper_inserter_buffer_t *buffer = nullptr; // cleared by whichever of the two ends first
    // Geography values arrive as text: they go through a temporary table
    // and the engine parses them when they are moved into the table.
    std::string stage;
    std::string moveSql;
};

struct hyper_inserter_buffer_t {
    hyper_inserter_t *inserter = nullptr;
    std::vector<hyperapi::Column> columns; // the selected columns, in order
    size_t next = 0;                       // the column the next value is for
    std::string data;
};

namespace hyperapi {

// The connection, once a commit handed over on it has ended (a failure of
// it is kept in connection->failed).
PGconn *idle(hyper_connection_t *connection);
// Starts a COPY FROM STDIN; ends an open one after sending the rest of its
// rows. Each gives the engine's answer.
hyper_error_t *startCopy(PGconn *pg, const std::string &sql);
hyper_error_t *endCopy(PGconn *pg, const std::string &data);

hyper_error_t *makeError(const std::string &message, int code = 1);
hyper_error_t *engineError(PGconn *pg, PGresult *r, const std::string &context);

std::string quoteIdentifier(const std::string &s);
std::string qualified(const hyper_table_definition_t &d);
// Runs a statement that returns nothing or rows; null on success.
hyper_error_t *exec(PGconn *pg, const std::string &sql, PGresult **keep = nullptr);
std::string connectionInfo(const std::string &dir, int port, const std::string &dbname);
std::string attachName(const std::string &file);
// "tab.domain://DIR/domain/.s.PGSQL.N": the socket folder and the port.
bool parseEndpoint(const std::string &endpoint, std::string *dir, int *port);

hyper_type_tag_t tagOf(Oid oid);
// Bytes of a value in the binary COPY format; -1 for length-prefixed ones.
int widthOf(hyper_type_tag_t tag);
std::string typeName(const Column &c);

// Columns of a statement's result, from the engine's description of it.
hyper_error_t *describe(PGconn *pg, const std::string &query, std::vector<Column> *columns, std::vector<Oid> *tables,
                        std::vector<int> *tableColumns);
// Whether each column may be NULL: table columns from the catalog, the
// others from a probe.
hyper_error_t *findNullability(PGconn *pg, const std::string &query, std::vector<Column> &cols,
                               const std::vector<Oid> &tables, const std::vector<int> &tableColumns);

// libpq takes the length of a piece of COPY data as an int: a buffer of
// 2 GiB or more goes out in parts of at most maxPart bytes. False at the
// first part that send refuses.
constexpr size_t copyPartBytes = size_t(1) << 30;
template <class Send> bool sendInParts(const char *data, size_t size, size_t maxPart, Send &&send)
{
    while (size > 0) {
        const size_t n = size < maxPart ? size : maxPart;
        if (!send(data, int(n)))
            return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace hyperapi

#endif
