// The catalogue: schemas, tables, their definitions and the engine's type
// names and value sizes.

#include "hyperapi_p.h"

#include <cstdlib>

namespace hyperapi {

// Translates the type numbers of the engine's wire protocol, which follows PostgreSQL, into the
// API's tags. A number without a case becomes HYPER_UNSUPPORTED rather than an error, so the
// caller has to test for it.
hyper_type_tag_t tagOf(Oid oid)
{
    switch (oid) {
    case 16:
        return HYPER_BOOL;
    case 20:
        return HYPER_BIG_INT;
    case 21:
        return HYPER_SMALL_INT;
    case 23:
        return HYPER_INT;
    case 1700:
        return HYPER_NUMERIC;
    case 701:
        return HYPER_DOUBLE;
    case 26:
        return HYPER_OID;
    case 17:
        return HYPER_BYTE_A;
    case 25:
        return HYPER_TEXT;
    case 1043:
        return HYPER_VARCHAR;
    case 1042:
        return HYPER_CHAR;
    case 114:
        return HYPER_JSON;
    case 1082:
        return HYPER_DATE;
    case 1186:
        return HYPER_INTERVAL;
    case 1083:
        return HYPER_TIME;
    case 1114:
        return HYPER_TIMESTAMP;
    case 1184:
        return HYPER_TIMESTAMP_TZ;
    case 5003:
        return HYPER_GEOGRAPHY;
    default:
        return HYPER_UNSUPPORTED;
    }
}

// Bytes of a value in the binary COPY format; -1 for length-prefixed ones.
int widthOf(hyper_type_tag_t tag)
{
    switch (tag) {
    case HYPER_BOOL:
        return 1;
    case HYPER_SMALL_INT:
        return 2;
    case HYPER_INT:
    case HYPER_OID:
    case HYPER_DATE:
        return 4;
    case HYPER_BIG_INT:
    // Numeric has a fixed width here, unlike in PostgreSQL's own binary format, where it is
    // variable.
    case HYPER_NUMERIC:
    case HYPER_DOUBLE:
    case HYPER_TIME:
    case HYPER_TIMESTAMP:
    case HYPER_TIMESTAMP_TZ:
        return 8;
    case HYPER_INTERVAL:
        return 16;
    // Takes in texts, bytes, JSON and geography, but also HYPER_UNSUPPORTED, so -1 does not prove
    // that a type is known.
    default:
        return -1;
    }
}

// Spells the type as CREATE TABLE needs it. An empty result means the type cannot be created, and
// hyper_table_definition_add_column() refuses the column on that sign.
std::string typeName(const Column &c)
{
    const uint32_t m = c.modifier;
    switch (c.tag) {
    case HYPER_BOOL:
        return "bool";
    case HYPER_BIG_INT:
        return "bigint";
    case HYPER_SMALL_INT:
        return "smallint";
    case HYPER_INT:
        return "integer";
    case HYPER_NUMERIC:
        // All bits set stands for "no modifier", so it must be tested before the arithmetic below.
        if (m == uint32_t(-1))
            return "numeric(18,0)";
        // The modifier is precision << 16 | scale, plus 4. For 655366, less 4 is 655362, which
        // splits into 10 and 2: "numeric(10,2)".
        return "numeric(" + std::to_string(((m - 4) >> 16) & 0xFFFF) + "," + std::to_string((m - 4) & 0xFFFF) + ")";
    case HYPER_DOUBLE:
        return "double precision";
    case HYPER_OID:
        return "oid";
    case HYPER_BYTE_A:
        return "bytea";
    case HYPER_TEXT:
        return "text";
    case HYPER_VARCHAR:
        // The length is stored plus 4 as well, so 24 gives "varchar(20)". Without a modifier the
        // length is unlimited.
        return m == uint32_t(-1) ? "varchar" : "varchar(" + std::to_string(m - 4) + ")";
    case HYPER_CHAR:
        // Unlike varchar, a char without a length means a single character.
        return m == uint32_t(-1) ? "char(1)" : "char(" + std::to_string(m - 4) + ")";
    case HYPER_JSON:
        return "json";
    case HYPER_DATE:
        return "date";
    case HYPER_INTERVAL:
        return "interval";
    case HYPER_TIME:
        return "time";
    case HYPER_TIMESTAMP:
        return "timestamp";
    case HYPER_TIMESTAMP_TZ:
        return "timestamptz";
    case HYPER_GEOGRAPHY:
        return "geography";
    default:
        return "";
    }
}

} // namespace hyperapi

using namespace hyperapi;

namespace {

// The first column of every row of a catalog query, as a string list.
hyper_error_t *listOf(PGconn *pg, const std::string &sql, hyper_string_list_t **names)
{
    // On an error *names is left alone; both callers have set it to null before.
    PGresult *r = nullptr;
    if (hyper_error_t *e = exec(pg, sql, &r))
        return e;
    auto *list = new hyper_string_list_t;
    // The values belong to the result, so they are copied into the list before PQclear() frees
    // them.
    for (int i = 0; i < PQntuples(r); ++i)
        list->items.push_back(PQgetvalue(r, i, 0));
    PQclear(r);
    *names = list;
    return nullptr;
}

} // namespace

extern "C" {

hyper_error_t *hyper_get_schema_names(hyper_connection_t *connection, const char *, hyper_string_list_t **names)
{
    *names = nullptr;
    return listOf(idle(connection),
                  "SELECT nspname FROM pg_catalog.pg_namespace WHERE nspname NOT IN "
                  "('pg_catalog','information_schema','pg_temp') ORDER BY nspname",
                  names);
}

hyper_error_t *hyper_get_table_names(hyper_connection_t *connection, const char *, const char *schema,
                                     hyper_string_list_t **names)
{
    *names = nullptr;
    // The engine takes no statement parameters here: the name goes in as a
    // quoted literal.
    const std::string name = schema ? schema : "";
    PGconn *pg = idle(connection);
    char *quoted = PQescapeLiteral(pg, name.c_str(), name.size());
    if (!quoted)
        return engineError(pg, nullptr, "");
    const std::string literal = quoted;
    PQfreemem(quoted);
    PGresult *r = nullptr;
    if (hyper_error_t *e = exec(pg, "SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname = " + literal, &r))
        return e;
    const bool exists = std::atoi(PQgetvalue(r, 0, 0)) > 0;
    PQclear(r);
    if (!exists)
        return makeError("the schema '" + name + "' does not exist");
    return listOf(pg,
                  "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON c.relnamespace = "
                  "n.oid WHERE n.nspname = " +
                      literal + " AND c.relkind = 'r' ORDER BY c.relname",
                  names);
}

size_t hyper_string_list_size(const hyper_string_list_t *list)
{
    return list ? list->items.size() : 0;
}

// The pointer refers to the list's own text and is valid until the list is destroyed. An index out
// of range gives null.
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
    return exec(idle(connection),
                std::string("CREATE SCHEMA ") + (failIfExists ? "" : "IF NOT EXISTS ") + quoteIdentifier(schema ? schema : ""));
}

// Only builds the description in memory; nothing reaches the engine before hyper_create_table().
// Missing names become empty strings, and the last two arguments are ignored. The caller owns the
// result and frees it with hyper_destroy_table_definition().
hyper_table_definition_t *hyper_create_table_definition(const char *database, const char *schema, const char *table,
                                                        int, bool)
{
    auto *d = new hyper_table_definition_t;
    d->database = database ? database : "";
    d->schema = schema ? schema : "";
    d->table = table ? table : "";
    return d;
}

hyper_error_t *hyper_table_definition_add_column(hyper_table_definition_t *definition, const char *name,
                                                 hyper_type_tag_t tag, uint32_t modifier, const char *, bool nullable)
{
    Column c;
    c.name = name ? name : "";
    c.tag = tag;
    // A caller's 0 means no modifier. Left as it is, typeName() would subtract 4 from it and wrap
    // round to a huge length.
    c.modifier = modifier == 0 ? uint32_t(-1) : modifier;
    c.nullable = nullable;
    // Tested before the column is added, so a refused column leaves the definition unchanged.
    if (typeName(c).empty())
        return makeError("column '" + c.name + "': type tag " + std::to_string(int(tag)) + " cannot be created");
    definition->columns.push_back(c);
    return nullptr;
}

hyper_error_t *hyper_create_table(hyper_connection_t *connection, const hyper_table_definition_t *definition,
                                  bool failIfExists)
{
    std::string sql =
        std::string("CREATE TABLE ") + (failIfExists ? "" : "IF NOT EXISTS ") + qualified(*definition) + " (";
    for (size_t i = 0; i < definition->columns.size(); ++i) {
        const Column &c = definition->columns[i];
        sql += (i ? ", " : "") + quoteIdentifier(c.name) + " " + typeName(c) + (c.nullable ? "" : " NOT NULL");
    }
    return exec(idle(connection), sql + ")");
}

hyper_error_t *hyper_get_table_definition(hyper_connection_t *connection, const char *database, const char *schema,
                                          const char *table, hyper_table_definition_t **definition)
{
    *definition = nullptr;
    auto *d = hyper_create_table_definition(database, schema, table, 0, false);
    const std::string query = "SELECT * FROM " + qualified(*d);
    std::vector<Oid> tables;
    std::vector<int> cols;
    PGconn *pg = idle(connection);
    hyper_error_t *e = describe(pg, query, &d->columns, &tables, &cols);
    if (!e)
        e = findNullability(pg, query, d->columns, tables, cols);
    if (e) {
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

// A missing definition or a column out of range reads as an unsupported type, not as an error.
hyper_type_tag_t hyper_table_definition_column_type_tag(const hyper_table_definition_t *definition, uint32_t column)
{
    return definition && column < definition->columns.size() ? definition->columns[column].tag : HYPER_UNSUPPORTED;
}

uint32_t hyper_table_definition_column_type_modifier(const hyper_table_definition_t *definition, uint32_t column)
{
    return definition && column < definition->columns.size() ? definition->columns[column].modifier : uint32_t(-1);
}

// The name stays the definition's property and ends with it.
const char *hyper_table_definition_column_name(const hyper_table_definition_t *definition, uint32_t column)
{
    return definition && column < definition->columns.size() ? definition->columns[column].name.c_str() : nullptr;
}

void hyper_destroy_table_definition(hyper_table_definition_t *definition)
{
    delete definition;
}

// 655366 gives 2, the scale of numeric(10,2). The value makes sense for numerics only: 24, a
// varchar(20), would give 20. Values below 4 are caught because the subtraction would wrap round.
uint32_t hyper_get_scale_from_modifier(uint32_t modifier)
{
    return modifier == uint32_t(-1) || modifier < 4 ? 0 : (modifier - 4) & 0xFFFF;
}

} // extern "C"
