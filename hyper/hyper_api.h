// The Hyper API, loaded at run time into one process-wide table of entry
// points.
#pragma once

#include "hyperapi.h"

#include <QString>

#include <atomic>

class ActionItem;

// The entry points, all required: a library without one of them is not
// loaded.
struct HyperApiEntries {
    decltype(&hyper_get_table_names) get_table_names = nullptr;
    decltype(&hyper_connect) connect = nullptr;
    decltype(&hyper_create_connection_parameters) create_connection_parameters = nullptr;
    decltype(&hyper_parameters_set) parameters_set = nullptr;
    decltype(&hyper_instance_create) instance_create = nullptr;
    decltype(&hyper_create_instance_parameters) create_instance_parameters = nullptr;
    decltype(&hyper_instance_get_endpoint_descriptor) instance_get_endpoint_descriptor = nullptr;
    decltype(&hyper_error_get_field) error_get_field = nullptr;
    decltype(&hyper_disconnect) disconnect = nullptr;
    decltype(&hyper_error_destroy) error_destroy = nullptr;
    decltype(&hyper_destroy_table_definition) destroy_table_definition = nullptr;
    decltype(&hyper_parameters_destroy) parameters_destroy = nullptr;
    decltype(&hyper_instance_close) instance_close = nullptr;
    decltype(&hyper_create_schema) create_schema = nullptr;
    decltype(&hyper_create_table_definition) create_table_definition = nullptr;
    decltype(&hyper_table_definition_add_column) table_definition_add_column = nullptr;
    decltype(&hyper_create_table) create_table = nullptr;
    decltype(&hyper_create_inserter) create_inserter = nullptr;
    decltype(&hyper_create_inserter_buffer) create_inserter_buffer = nullptr;
    decltype(&hyper_inserter_buffer_add_binary) inserter_buffer_add_binary = nullptr;
    decltype(&hyper_inserter_buffer_flush) inserter_buffer_flush = nullptr;
    decltype(&hyper_close_inserter) close_inserter = nullptr;
    decltype(&hyper_inserter_buffer_add_double) inserter_buffer_add_double = nullptr;
    decltype(&hyper_inserter_buffer_add_int64) inserter_buffer_add_int64 = nullptr;
    decltype(&hyper_inserter_buffer_add_null) inserter_buffer_add_null = nullptr;
    decltype(&hyper_inserter_buffer_add_date) inserter_buffer_add_date = nullptr;
    decltype(&hyper_inserter_buffer_destroy) inserter_buffer_destroy = nullptr;
    decltype(&hyper_encode_date) encode_date = nullptr;
    decltype(&hyper_encode_time) encode_time = nullptr;
    decltype(&hyper_get_table_definition) get_table_definition = nullptr;
    decltype(&hyper_table_definition_column_count) table_definition_column_count = nullptr;
    decltype(&hyper_table_definition_column_type_tag) table_definition_column_type_tag = nullptr;
    decltype(&hyper_table_definition_column_name) table_definition_column_name = nullptr;
    decltype(&hyper_string_list_at) string_list_at = nullptr;
    decltype(&hyper_string_list_size) string_list_size = nullptr;
    decltype(&hyper_execute_query) execute_query = nullptr;
    decltype(&hyper_rowset_get_next_chunk) rowset_get_next_chunk = nullptr;
    decltype(&hyper_rowset_chunk_field_values) rowset_chunk_field_values = nullptr;
    decltype(&hyper_rowset_get_table_definition) rowset_get_table_definition = nullptr;
    decltype(&hyper_decode_date) decode_date = nullptr;
    decltype(&hyper_close_rowset) close_rowset = nullptr;
    decltype(&hyper_destroy_rowset_chunk) destroy_rowset_chunk = nullptr;
    decltype(&hyper_get_schema_names) get_schema_names = nullptr;
    decltype(&hyper_parse_numeric) parse_numeric = nullptr;
    decltype(&hyper_decode_time) decode_time = nullptr;
    decltype(&hyper_table_definition_column_type_modifier) table_definition_column_type_modifier = nullptr;
    decltype(&hyper_get_scale_from_modifier) get_scale_from_modifier = nullptr;
    decltype(&hyper_string_list_destroy) string_list_destroy = nullptr;
    // Beyond the table: the writer saves the file through it (a full disk
    // shows only when the engine writes the file out).
    decltype(&hyper_detach_all_databases) detach_all_databases = nullptr;
    // The writer's commits: the engine commits a batch while the next one
    // fills.
    decltype(&hyper_close_inserter_async) close_inserter_async = nullptr;
    decltype(&hyper_wait_for_inserts) wait_for_inserts = nullptr;
};

struct HyperApi : HyperApiEntries {
    // Loads the library once per process, under its lock; a failed load is
    // tried again at the next call. The entries are filled before the table
    // is marked loaded, and never change after that, so that a thread that
    // sees it loaded may use them without the lock.
    static HyperApi &instance();
    void load();
    bool isLoaded() const { return m_loaded.load(std::memory_order_acquire); }
    // Why the last load failed, when the library exists: it could not be
    // loaded, or an entry point is missing. Empty otherwise.
    QString loadError() const;
    // Where the library is looked for: <program folder>/../tableau2.
    static QString libraryPath();

private:
    std::atomic<bool> m_loaded{false};
    QString m_loadError; // under the load lock
};

// Reports a failed Hyper call: "Tableau Hyper Error (code):message" at
// level 1, run status 5, the action's error flag; the error is released.
void reportHyperError(int code, ActionItem *action, hyper_error_t *error);
