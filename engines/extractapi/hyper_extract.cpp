// The Hyper engine library: the engine process shared by every caller, the
// extracts (Hyper files) and their tables and table definitions.

#include "hyper_extract_p.h"

#include <cctype>
#include <new>

#include <unistd.h>

using namespace extract;

namespace {

// The state shared by all callers, guarded by its lock. The entry points that work on extracts
// hold the lock for their whole call, so their work on the engine runs one call at a time. The
// instance exists while users is above 0, and extracts lists the handles that the last cleanup has
// to drop.
struct Engine {
    std::mutex lock;
    int users = 0;
    hyper_instance_t *instance = nullptr;
    std::vector<TAB_HANDLE> extracts;
};

Engine &engine()
{
    static Engine *e = new Engine; // outlives every caller, as the handles do
    return *e;
}

// Tables are created, opened and looked up in this one schema; a table in another schema of the
// file is not found.
constexpr const char *schemaName = "Extract";

// The engine type for a column. Unsupported can arrive here when the definition was copied from an
// opened table, and goes on as HYPER_UNSUPPORTED.
hyper_type_tag_t tagOf(int32_t type)
{
    switch (type) {
    case Integer:
        return HYPER_BIG_INT;
    case Double:
        return HYPER_DOUBLE;
    case Date:
        return HYPER_DATE;
    case DateTime:
        return HYPER_TIMESTAMP;
    case UnicodeString:
        return HYPER_TEXT;
    case Spatial:
        return HYPER_GEOGRAPHY;
    default:
        return HYPER_UNSUPPORTED;
    }
}

// The reverse of tagOf for the types that isType accepts. Other engine types, a 32-bit integer for
// example, become Unsupported, so that a table holding them can still be opened.
int32_t typeOf(hyper_type_tag_t tag)
{
    switch (tag) {
    case HYPER_BIG_INT:
        return Integer;
    case HYPER_DOUBLE:
        return Double;
    case HYPER_DATE:
        return Date;
    case HYPER_TIMESTAMP:
        return DateTime;
    case HYPER_TEXT:
        return UnicodeString;
    case HYPER_GEOGRAPHY:
        return Spatial;
    default:
        return Unsupported;
    }
}

// Engine calls return null on success and an error object otherwise. The error is destroyed here,
// so its text is lost and callers are left with a result code.
bool failed(hyper_error_t *e)
{
    if (!e)
        return false;
    hyper_error_destroy(e);
    return true;
}

// The TDE format is not this library's: a .tde name never gets Hyper data.
bool tdeName(const std::string &path)
{
    if (path.size() < 4)
        return false;
    std::string tail = path.substr(path.size() - 4);
    // Through unsigned char, because tolower is undefined for negative values and the bytes of a
    // UTF-8 name can be negative as char. "Sales.TDE" thus matches as well.
    for (char &c : tail)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".tde";
}

// Ends every COPY of the extract and releases it with its tables.
bool release(Extract *x, bool keep)
{
    // A table that was closed earlier has no object behind its handle any more and is skipped.
    // Each remaining one is finished even after a failure, since finishInserts stands before "&&
    // ok". The caller must take the extract's own handle out of the engine's list; this function
    // leaves that list alone.
    bool ok = true;
    for (TAB_HANDLE h : x->tables) {
        if (Object *t = handles().take(h, Kind::Table)) {
            ok = finishInserts(static_cast<Table *>(t), keep) && ok;
            delete t;
        }
    }
    x->tables.clear();
    // What was committed reaches the file only when the engine lets the
    // file go: a full disk shows here, not at the commit.
    if (keep && ok && failed(hyper_detach_all_databases(x->connection)))
        ok = false;
    // Comes after the inserters are closed and the databases detached, as both work through this
    // connection.
    hyper_disconnect(x->connection);
    // A file that this extract made and that holds nothing it was to keep
    // must not look like a result.
    if (x->created && (!keep || !ok))
        ::unlink(x->file.c_str());
    delete x;
    return ok;
}

// Wraps an engine definition in a Table, gives it a handle and enters it in its extract. It owns
// the definition from the call on, also when it fails, so callers must not destroy it afterwards.
TAB_RESULT newTable(Extract *x, std::vector<Column> columns, hyper_table_definition_t *definition, TAB_HANDLE *table)
{
    auto *t = new (std::nothrow) Table;
    if (!t) {
        hyper_destroy_table_definition(definition);
        return NoMemory;
    }
    t->extract = x;
    t->columns = std::move(columns);
    t->definition = definition;
    t->handle = handles().add(Kind::Table, t);
    if (!t->handle) {
        // The destructor of Table destroys the definition, which was handed over above; destroying
        // it here too would free it twice.
        delete t;
        return NoMemory;
    }
    // This list is how release() finds the tables when the extract is closed.
    x->tables.push_back(t->handle);
    *table = t->handle;
    return Success;
}

} // namespace

namespace extract {

Table::~Table()
{
    if (definition)
        hyper_destroy_table_definition(definition);
}

// Ends the COPY of a table, committing its rows if keep is set and no earlier failure marked the
// table broken, and dropping them otherwise. Returns false when rows that were to be kept are
// lost. May be called again: without an inserter it just reports whether the table is broken.
bool finishInserts(Table *t, bool keep)
{
    if (!t->inserter)
        return !(keep && t->broken);
    // The caller's wish, remembered because keep is cleared below when the table is broken or the
    // flush fails.
    const bool wanted = keep;
    keep = keep && !t->broken;
    bool ok = true;
    // The last rows may still sit in the buffer, so it is flushed before the close. If that fails,
    // keep turns false and the inserter is closed without committing the part that did get
    // through.
    if (keep && failed(hyper_inserter_buffer_flush(t->buffer)))
        ok = keep = false;
    hyper_inserter_t *ins = t->inserter;
    // Cleared before the close, so the table no longer refers to an inserter that is being freed,
    // whatever the close returns.
    t->inserter = nullptr;
    // A failing close counts as a loss only if it was to commit; when the rows are being dropped
    // anyway, ok stays as it was.
    if (failed(hyper_close_inserter(ins, keep)) && keep)
        ok = false;
    // Rows that were to be kept and are lost: the table stays failed, so
    // that a later close (after a switch to another table) says so too.
    if (wanted && !ok)
        t->broken = true;
    hyper_inserter_buffer_destroy(t->buffer);
    t->buffer = nullptr;
    // Frees the extract's place for an inserting table, but only if this table holds it, so that
    // another table's COPY stays registered.
    if (t->extract && t->extract->inserting == t)
        t->extract->inserting = nullptr;
    // A table that was broken before the call ends here with ok still true, hence the second test.
    return ok && !t->broken;
}

} // namespace extract

extern "C" {

// Starts the engine for the first user and counts the later ones. Each successful call needs its
// own cleanup: after two calls and one cleanup, users is 1 and the engine keeps running.
TAB_RESULT TabExtractAPIInitialize(void)
{
    return guarded([&]() -> TAB_RESULT {
        Engine &e = engine();
        std::lock_guard<std::mutex> lock(e.lock);
        if (e.users == 0) {
            hyper_parameters_t *p = nullptr;
            if (failed(hyper_create_instance_parameters(&p, true)))
                return EngineFailed;
            // The hyperd program beside the Hyper API layer.
            const bool started = !failed(hyper_instance_create(nullptr, false, p, &e.instance));
            // The parameters are freed whether or not the instance started. After a failed start
            // users is still 0, so the next call tries again.
            hyper_parameters_destroy(p);
            if (!started)
                return EngineFailed;
        }
        ++e.users;
        return Success;
    });
}

// Gives back one use of the engine; the last one drops the open extracts and stops the process. A
// call without a matching initialize returns NotInitialized instead of taking the count below 0.
TAB_RESULT TabExtractAPICleanup(void)
{
    return guarded([&]() -> TAB_RESULT {
        Engine &e = engine();
        std::lock_guard<std::mutex> lock(e.lock);
        if (e.users == 0)
            return NotInitialized;
        if (--e.users > 0)
            return Success;
        // Extracts that nobody closed are dropped, not committed.
        for (TAB_HANDLE h : e.extracts)
            if (Object *x = handles().take(h, Kind::Extract))
                release(static_cast<Extract *>(x), false);
        e.extracts.clear();
        // The extracts' connections belong to this instance, so it is closed after they have been
        // released.
        hyper_instance_close(e.instance);
        e.instance = nullptr;
        return Success;
    });
}

// Opens the file at path, or creates it, and gives a handle that TabExtractClose must end. The
// handle is null after a failure past the argument check, and a file that was not there before is
// removed again.
TAB_RESULT TabExtractCreate(TAB_HANDLE *extract, TableauConstString path)
{
    return guarded([&]() -> TAB_RESULT {
        if (!extract || !path || !*path)
            return BadArgument;
        *extract = nullptr;
        std::string file = utf8(path);
        if (tdeName(file))
            return NotSupported;
        Engine &e = engine();
        std::lock_guard<std::mutex> lock(e.lock);
        if (e.users == 0)
            return NotInitialized;
        hyper_parameters_t *p = nullptr;
        if (failed(hyper_create_connection_parameters(e.instance, &p)))
            return EngineFailed;
        // Asked before connecting, because HYPER_CREATE_IF_NOT_EXISTS makes the file and the
        // difference could not be seen afterwards. The answer decides whether a failure may delete
        // the file.
        const bool existed = ::access(file.c_str(), F_OK) == 0;
        hyper_connection_t *connection = nullptr;
        const bool connected = !failed(hyper_parameters_set(p, "dbname", file.c_str())) &&
                               !failed(hyper_connect(p, &connection, HYPER_CREATE_IF_NOT_EXISTS));
        hyper_parameters_destroy(p);
        auto *x = connected ? new (std::nothrow) Extract : nullptr;
        if (!x) {
            hyper_disconnect(connection);
            if (!existed)
                ::unlink(file.c_str());
            return connected ? NoMemory : EngineFailed;
        }
        x->connection = connection;
        x->file = std::move(file);
        x->created = !existed;
        x->handle = handles().add(Kind::Extract, x);
        if (!x->handle) {
            // The extract is not yet in the engine's list, so release() is all the cleanup it
            // needs: it disconnects, removes a newly made file and deletes the object.
            release(x, false);
            return NoMemory;
        }
        e.extracts.push_back(x->handle);
        *extract = x->handle;
        return Success;
    });
}

// Sets hasTable to 1 if the schema has a table of exactly this name, case included. A table that
// is not there is a Success with 0, not an error.
TAB_RESULT TabExtractHasTable(TAB_HANDLE extract, TableauConstString name, int *hasTable)
{
    return guarded([&]() -> TAB_RESULT {
        if (!hasTable || !name)
            return BadArgument;
        *hasTable = 0;
        std::lock_guard<std::mutex> lock(engine().lock);
        auto *x = handles().get<Extract>(extract, Kind::Extract);
        if (!x)
            return BadArgument;
        const std::string table = utf8(name);
        hyper_string_list_t *schemas = nullptr;
        if (failed(hyper_get_schema_names(x->connection, nullptr, &schemas)))
            return EngineFailed;
        bool schema = false;
        for (size_t i = 0; i < hyper_string_list_size(schemas); ++i)
            schema = schema || std::string(hyper_string_list_at(schemas, int(i))) == schemaName;
        hyper_string_list_destroy(schemas);
        // A new file has no such schema until TabExtractAddTable makes it, so this is answered as
        // "no table" without asking for the names in it.
        if (!schema)
            return Success;
        hyper_string_list_t *tables = nullptr;
        if (failed(hyper_get_table_names(x->connection, nullptr, schemaName, &tables)))
            return EngineFailed;
        for (size_t i = 0; i < hyper_string_list_size(tables); ++i)
            if (table == hyper_string_list_at(tables, int(i)))
                *hasTable = 1;
        hyper_string_list_destroy(tables);
        return Success;
    });
}

// Opens an existing table under a new handle, which stays usable until the table or its extract is
// closed. Its columns are read back from the engine's own definition.
TAB_RESULT TabExtractOpenTable(TAB_HANDLE extract, TableauConstString name, TAB_HANDLE *table)
{
    return guarded([&]() -> TAB_RESULT {
        if (!table || !name || !*name)
            return BadArgument;
        *table = nullptr;
        std::lock_guard<std::mutex> lock(engine().lock);
        auto *x = handles().get<Extract>(extract, Kind::Extract);
        if (!x)
            return BadArgument;
        hyper_table_definition_t *d = nullptr;
        if (failed(hyper_get_table_definition(x->connection, nullptr, schemaName, utf8(name).c_str(), &d)))
            return EngineFailed;
        std::vector<Column> columns;
        const size_t n = hyper_table_definition_column_count(d);
        // Columns of unsupported types are kept in the list too, so that column numbers agree with
        // those of the engine's table.
        for (uint32_t i = 0; i < n; ++i) {
            Column c;
            c.name = hyper_table_definition_column_name(d, i);
            c.name16 = utf16(c.name);
            c.type = typeOf(hyper_table_definition_column_type_tag(d, i));
            columns.push_back(std::move(c));
        }
        // The definition now belongs to newTable, also if it fails.
        return newTable(x, std::move(columns), d, table);
    });
}

// Creates a table from a definition, making the schema first where needed. A definition without
// columns is refused with BadArgument.
TAB_RESULT TabExtractAddTable(TAB_HANDLE extract, TableauConstString name, TAB_HANDLE definition, TAB_HANDLE *table)
{
    return guarded([&]() -> TAB_RESULT {
        if (!table || !name || !*name)
            return BadArgument;
        *table = nullptr;
        std::lock_guard<std::mutex> lock(engine().lock);
        auto *x = handles().get<Extract>(extract, Kind::Extract);
        auto *def = handles().get<Definition>(definition, Kind::Definition);
        if (!x || !def || def->columns.empty())
            return BadArgument;
        // The false lets an existing schema pass, so a second table in the same file works;
        // hyper_create_table below gets true, so a table that already exists is an error.
        if (failed(hyper_create_schema(x->connection, nullptr, schemaName, false)))
            return EngineFailed;
        hyper_table_definition_t *d = hyper_create_table_definition(nullptr, schemaName, utf8(name).c_str(), 0, false);
        for (const Column &c : def->columns) {
            // The last argument makes the column nullable.
            if (failed(hyper_table_definition_add_column(d, c.name.c_str(), tagOf(c.type), 0, nullptr, true))) {
                hyper_destroy_table_definition(d);
                return EngineFailed;
            }
        }
        if (failed(hyper_create_table(x->connection, d, true))) {
            hyper_destroy_table_definition(d);
            return EngineFailed;
        }
        // The columns are copied into the table, so the caller may change or close its definition
        // afterwards.
        return newTable(x, def->columns, d, table);
    });
}

// Commits the rows of the extract's tables and releases everything, the handles of its tables
// included. EngineFailed means that data was lost, and the extract is gone all the same.
TAB_RESULT TabExtractClose(TAB_HANDLE extract)
{
    return guarded([&]() -> TAB_RESULT {
        Engine &e = engine();
        std::lock_guard<std::mutex> lock(e.lock);
        // Taken out of the handle table before any work, so a second close with the same handle
        // gets BadArgument, even after a failed first one.
        auto *x = static_cast<Extract *>(handles().take(extract, Kind::Extract));
        if (!x)
            return BadArgument;
        // Without this the engine's list would keep the dead handle until the last cleanup.
        for (size_t i = 0; i < e.extracts.size(); ++i)
            if (e.extracts[i] == extract)
                e.extracts.erase(e.extracts.begin() + ptrdiff_t(i));
        return release(x, true) ? Success : EngineFailed;
    });
}

// Makes an empty definition. It belongs to no extract, so it needs its own
// TabTableDefinitionClose; the engine's cleanup does not free it.
TAB_RESULT TabTableDefinitionCreate(TAB_HANDLE *definition)
{
    return guarded([&]() -> TAB_RESULT {
        if (!definition)
            return BadArgument;
        *definition = nullptr;
        auto *d = new (std::nothrow) Definition;
        if (!d)
            return NoMemory;
        *definition = handles().add(Kind::Definition, d);
        if (!*definition) {
            delete d;
            return NoMemory;
        }
        return Success;
    });
}

// Checks the request and stores nothing: en_US is accepted without effect, any other collation
// gives NotSupported.
TAB_RESULT TabTableDefinitionSetDefaultCollation(TAB_HANDLE definition, TAB_COLLATION collation)
{
    return guarded([&]() -> TAB_RESULT {
        if (!handles().find(definition, Kind::Definition))
            return BadArgument;
        // Texts compare by code point in the engine; only the one collation exists.
        return collation == collationEnUS ? Success : NotSupported;
    });
}

// Appends a column, whose number is the count before the call. A name already present is refused
// with BadArgument; the comparison is by UTF-8 bytes, so "day" and "Day" are two columns.
TAB_RESULT TabTableDefinitionAddColumn(TAB_HANDLE definition, TableauConstString name, TAB_TYPE type)
{
    return guarded([&]() -> TAB_RESULT {
        auto *d = handles().get<Definition>(definition, Kind::Definition);
        if (!d || !name || !*name)
            return BadArgument;
        if (!isType(type))
            return WrongType;
        Column c;
        c.name = utf8(name);
        // The caller's own UTF-16 units are kept beside the UTF-8 form, for
        // TabTableDefinitionGetColumnName to hand back.
        c.name16 = name;
        c.type = type;
        for (const Column &other : d->columns)
            if (other.name == c.name)
                return BadArgument;
        d->columns.push_back(std::move(c));
        return Success;
    });
}

TAB_RESULT TabTableDefinitionGetColumnCount(TAB_HANDLE definition, int *count)
{
    return guarded([&]() -> TAB_RESULT {
        auto *d = handles().get<Definition>(definition, Kind::Definition);
        if (!d || !count)
            return BadArgument;
        *count = int(d->columns.size());
        return Success;
    });
}

// Gives a pointer into the definition's own text, not a copy. The caller must not free it, and it
// must not be used after the definition is closed or another column is added, which can move the
// texts.
TAB_RESULT TabTableDefinitionGetColumnName(TAB_HANDLE definition, int column, TableauString *name)
{
    return guarded([&]() -> TAB_RESULT {
        auto *d = handles().get<Definition>(definition, Kind::Definition);
        if (!d || !name || column < 0 || size_t(column) >= d->columns.size())
            return BadArgument;
        *name = &d->columns[size_t(column)].name16[0];
        return Success;
    });
}

// The type can be Unsupported (-1) when the definition came from an opened table, so callers must
// expect a number that TabTableDefinitionAddColumn would refuse.
TAB_RESULT TabTableDefinitionGetColumnType(TAB_HANDLE definition, int column, TAB_TYPE *type)
{
    return guarded([&]() -> TAB_RESULT {
        auto *d = handles().get<Definition>(definition, Kind::Definition);
        if (!d || !type || column < 0 || size_t(column) >= d->columns.size())
            return BadArgument;
        *type = d->columns[size_t(column)].type;
        return Success;
    });
}

// Frees the definition. Tables made from it hold their own copy of the columns and are not
// affected.
TAB_RESULT TabTableDefinitionClose(TAB_HANDLE definition)
{
    return guarded([&]() -> TAB_RESULT {
        Object *d = handles().take(definition, Kind::Definition);
        if (!d)
            return BadArgument;
        delete d;
        return Success;
    });
}

// Gives a new definition with a copy of the table's columns. Changing it does not touch the table,
// and the caller has to close it.
TAB_RESULT TabTableGetTableDefinition(TAB_HANDLE table, TAB_HANDLE *definition)
{
    return guarded([&]() -> TAB_RESULT {
        if (!definition)
            return BadArgument;
        *definition = nullptr;
        // Held until the columns are copied, so that TabExtractClose, which takes the same lock,
        // cannot delete the table in between.
        std::lock_guard<std::mutex> lock(engine().lock);
        auto *t = handles().get<Table>(table, Kind::Table);
        if (!t)
            return BadArgument;
        auto *d = new (std::nothrow) Definition;
        if (!d)
            return NoMemory;
        d->columns = t->columns;
        *definition = handles().add(Kind::Definition, d);
        if (!*definition) {
            delete d;
            return NoMemory;
        }
        return Success;
    });
}

} // extern "C"
