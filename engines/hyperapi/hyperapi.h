/* The C interface of the Hyper API layer (libtableauhyperapi.so): a Hyper
 * engine instance, connections to Hyper files, their catalog, queries read
 * in chunks and inserts. Every call that can fail returns an error object,
 * null on success; field 2 of an error is its message. */
#ifndef TESSARIL_HYPERAPI_H
#define TESSARIL_HYPERAPI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define HYPER_API __attribute__((visibility("default")))
#else
#define HYPER_API
#endif

typedef struct hyper_error_t hyper_error_t;
typedef struct hyper_parameters_t hyper_parameters_t;
typedef struct hyper_instance_t hyper_instance_t;
typedef struct hyper_connection_t hyper_connection_t;
typedef struct hyper_table_definition_t hyper_table_definition_t;
typedef struct hyper_string_list_t hyper_string_list_t;
typedef struct hyper_rowset_t hyper_rowset_t;
typedef struct hyper_rowset_chunk_t hyper_rowset_chunk_t;
typedef struct hyper_inserter_t hyper_inserter_t;
typedef struct hyper_inserter_buffer_t hyper_inserter_buffer_t;

/* Error fields. */
enum {
    HYPER_ERROR_FIELD_CODE = 0,
    HYPER_ERROR_FIELD_SQLSTATE = 1,
    HYPER_ERROR_FIELD_MESSAGE = 2,
    HYPER_ERROR_FIELD_HINT = 3
};
typedef struct {
    int discriminator; /* 0 integer, 1 string */
    union {
        int integer;
        const char *string;
    } value;
} hyper_error_field_value;

/* Create modes of hyper_connect. A file that is not to be created is
 * attached read-only: its bytes stay as they are and others may read it at
 * the same time. */
enum { HYPER_DO_NOT_CREATE = 0, HYPER_CREATE = 1, HYPER_CREATE_IF_NOT_EXISTS = 2, HYPER_CREATE_AND_REPLACE = 3 };

/* Type tags. */
typedef enum {
    HYPER_UNSUPPORTED = 0,
    HYPER_BOOL = 1,
    HYPER_BIG_INT = 2,
    HYPER_SMALL_INT = 3,
    HYPER_INT = 4,
    HYPER_NUMERIC = 5,
    HYPER_DOUBLE = 6,
    HYPER_OID = 7,
    HYPER_BYTE_A = 8,
    HYPER_TEXT = 9,
    HYPER_VARCHAR = 10,
    HYPER_CHAR = 11,
    HYPER_JSON = 12,
    HYPER_DATE = 13,
    HYPER_INTERVAL = 14,
    HYPER_TIME = 15,
    HYPER_TIMESTAMP = 16,
    HYPER_TIMESTAMP_TZ = 17,
    HYPER_GEOGRAPHY = 18
} hyper_type_tag_t;

typedef struct {
    int32_t year;
    int16_t month;
    int16_t day;
} hyper_date_components_t;

typedef struct {
    int8_t hour;
    int8_t minute;
    int8_t second;
    int32_t microsecond;
} hyper_time_components_t;

HYPER_API hyper_error_field_value hyper_error_get_field(const hyper_error_t *error, int field);
HYPER_API void hyper_error_destroy(hyper_error_t *error);

HYPER_API hyper_error_t *hyper_create_instance_parameters(hyper_parameters_t **parameters, bool useDefaults);
HYPER_API hyper_error_t *hyper_create_connection_parameters(const hyper_instance_t *instance,
                                                            hyper_parameters_t **parameters);
HYPER_API hyper_error_t *hyper_parameters_set(hyper_parameters_t *parameters, const char *key, const char *value);
HYPER_API void hyper_parameters_destroy(hyper_parameters_t *parameters);

/* Starts a private engine: the hyperd program beside the library (in
 * "hyper/") unless hyperPath names one. */
HYPER_API hyper_error_t *hyper_instance_create(const char *hyperPath, bool telemetry,
                                               const hyper_parameters_t *parameters, hyper_instance_t **instance);
HYPER_API const char *hyper_instance_get_endpoint_descriptor(const hyper_instance_t *instance);
HYPER_API void hyper_instance_close(hyper_instance_t *instance);

HYPER_API hyper_error_t *hyper_connect(const hyper_parameters_t *parameters, hyper_connection_t **connection,
                                       int createMode);
HYPER_API void hyper_disconnect(hyper_connection_t *connection);
/* Saves and detaches every database of the connection. The engine writes
 * a file's changes out only when it lets the file go: a full disk shows
 * here, while a disconnect could not report it. */
HYPER_API hyper_error_t *hyper_detach_all_databases(hyper_connection_t *connection);

HYPER_API hyper_error_t *hyper_get_schema_names(hyper_connection_t *connection, const char *database,
                                                hyper_string_list_t **names);
HYPER_API hyper_error_t *hyper_get_table_names(hyper_connection_t *connection, const char *database, const char *schema,
                                               hyper_string_list_t **names);
HYPER_API size_t hyper_string_list_size(const hyper_string_list_t *list);
HYPER_API const char *hyper_string_list_at(const hyper_string_list_t *list, int index);
HYPER_API void hyper_string_list_destroy(hyper_string_list_t *list);

HYPER_API hyper_error_t *hyper_create_schema(hyper_connection_t *connection, const char *database, const char *schema,
                                             bool failIfExists);
HYPER_API hyper_table_definition_t *hyper_create_table_definition(const char *database, const char *schema,
                                                                  const char *table, int persistence, bool stringent);
HYPER_API hyper_error_t *hyper_table_definition_add_column(hyper_table_definition_t *definition, const char *name,
                                                           hyper_type_tag_t tag, uint32_t modifier,
                                                           const char *collation, bool nullable);
HYPER_API hyper_error_t *hyper_create_table(hyper_connection_t *connection, const hyper_table_definition_t *definition,
                                            bool failIfExists);
/* The definition of an existing table; an error when there is none. */
HYPER_API hyper_error_t *hyper_get_table_definition(hyper_connection_t *connection, const char *database,
                                                    const char *schema, const char *table,
                                                    hyper_table_definition_t **definition);
HYPER_API size_t hyper_table_definition_column_count(const hyper_table_definition_t *definition);
HYPER_API hyper_type_tag_t hyper_table_definition_column_type_tag(const hyper_table_definition_t *definition,
                                                                  uint32_t column);
HYPER_API uint32_t hyper_table_definition_column_type_modifier(const hyper_table_definition_t *definition,
                                                               uint32_t column);
HYPER_API const char *hyper_table_definition_column_name(const hyper_table_definition_t *definition, uint32_t column);
HYPER_API void hyper_destroy_table_definition(hyper_table_definition_t *definition);
HYPER_API uint32_t hyper_get_scale_from_modifier(uint32_t modifier);

HYPER_API hyper_error_t *hyper_execute_query(hyper_connection_t *connection, const char *query,
                                             hyper_rowset_t **rowset);
HYPER_API const hyper_table_definition_t *hyper_rowset_get_table_definition(const hyper_rowset_t *rowset);
/* The next chunk of rows; *chunk is null after the last. */
HYPER_API hyper_error_t *hyper_rowset_get_next_chunk(hyper_rowset_t *rowset, hyper_rowset_chunk_t **chunk);
/* Row-major arrays of the chunk's fields: a value pointer (null for NULL),
 * the value's size in bytes and a null flag per field. */
HYPER_API hyper_error_t *hyper_rowset_chunk_field_values(hyper_rowset_chunk_t *chunk, size_t *columns, size_t *rows,
                                                         const uint8_t *const **values, const size_t **sizes,
                                                         const int8_t **nulls);
HYPER_API void hyper_destroy_rowset_chunk(hyper_rowset_chunk_t *chunk);
HYPER_API void hyper_close_rowset(hyper_rowset_t *rowset);

HYPER_API hyper_error_t *hyper_create_inserter(hyper_connection_t *connection,
                                               const hyper_table_definition_t *definition, hyper_inserter_t **inserter);
/* selectList: the quoted names of the columns that values are added for, in
 * that order, joined by ","; all columns of the definition when null. */
HYPER_API hyper_error_t *hyper_create_inserter_buffer(hyper_inserter_t *inserter,
                                                      const hyper_table_definition_t *definition,
                                                      const char *selectList, hyper_inserter_buffer_t **buffer);
HYPER_API hyper_error_t *hyper_inserter_buffer_add_null(hyper_inserter_buffer_t *buffer);
HYPER_API hyper_error_t *hyper_inserter_buffer_add_int64(hyper_inserter_buffer_t *buffer, int64_t value);
HYPER_API hyper_error_t *hyper_inserter_buffer_add_double(hyper_inserter_buffer_t *buffer, double value);
HYPER_API hyper_error_t *hyper_inserter_buffer_add_binary(hyper_inserter_buffer_t *buffer, const uint8_t *value,
                                                          size_t size);
HYPER_API hyper_error_t *hyper_inserter_buffer_add_date(hyper_inserter_buffer_t *buffer, int32_t year, int16_t month,
                                                        int16_t day);
HYPER_API hyper_error_t *hyper_inserter_buffer_flush(hyper_inserter_buffer_t *buffer);
HYPER_API void hyper_inserter_buffer_destroy(hyper_inserter_buffer_t *buffer);
/* true inserts what was added since the inserter was made; false drops it. */
HYPER_API hyper_error_t *hyper_close_inserter(hyper_inserter_t *inserter, bool insertData);
/* Inserts and commits what was added, as hyper_close_inserter(inserter,
 * true) does, but without waiting for the engine: the caller fills the
 * next inserter meanwhile. One such commit is under way at a time and they
 * land in the order they were made; the connection's next call waits for
 * it. The error returned is that of the commit closed before this one, if
 * it failed (this inserter's rows are then dropped), or of this handover. */
HYPER_API hyper_error_t *hyper_close_inserter_async(hyper_inserter_t *inserter);
/* Waits for the commit of hyper_close_inserter_async under way on the
 * connection; its error, or null. */
HYPER_API hyper_error_t *hyper_wait_for_inserts(hyper_connection_t *connection);

HYPER_API uint32_t hyper_encode_date(hyper_date_components_t date);
HYPER_API hyper_date_components_t hyper_decode_date(uint32_t date);
HYPER_API uint64_t hyper_encode_time(hyper_time_components_t time);
HYPER_API hyper_time_components_t hyper_decode_time(uint64_t time);
/* A decimal text as the integer of a numeric(precision, scale). */
HYPER_API hyper_error_t *hyper_parse_numeric(const char *text, size_t length, uint32_t precision, uint32_t scale,
                                             int64_t *value);

#ifdef __cplusplus
}
#endif
#endif
