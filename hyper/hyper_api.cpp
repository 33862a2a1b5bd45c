#include "hyper_api.h"

#include "plugin/action_support.h"
#include "plugin/load_locks.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

HyperApi &HyperApi::instance()
{
    static HyperApi api;
    return api;
}

QString HyperApi::libraryPath()
{
    return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../tableau2")).absolutePath() +
           QStringLiteral("/libtableauhyperapi.so");
}

void HyperApi::load()
{
    QMutexLocker lock(&hyperLoadLock());
    if (isLoaded())
        return;
    const QString path = libraryPath();
    if (!QFileInfo::exists(path))
        return;
    // Loaded for the life of the process: QLibrary's destructor does not unload.
    QLibrary lib(path);
    if (!lib.load())
        return;
    auto resolve = [&lib](auto &slot, const char *name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(lib.resolve(name));
    };
    resolve(get_table_names, "hyper_get_table_names");
    if (!get_table_names) {
        lib.unload();
        return;
    }
    resolve(create_connection_parameters, "hyper_create_connection_parameters");
    resolve(parameters_set, "hyper_parameters_set");
    resolve(instance_create, "hyper_instance_create");
    resolve(create_instance_parameters, "hyper_create_instance_parameters");
    resolve(instance_get_endpoint_descriptor, "hyper_instance_get_endpoint_descriptor");
    resolve(error_get_field, "hyper_error_get_field");
    resolve(disconnect, "hyper_disconnect");
    resolve(error_destroy, "hyper_error_destroy");
    resolve(destroy_table_definition, "hyper_destroy_table_definition");
    resolve(parameters_destroy, "hyper_parameters_destroy");
    resolve(instance_close, "hyper_instance_close");
    resolve(create_schema, "hyper_create_schema");
    resolve(create_table_definition, "hyper_create_table_definition");
    resolve(table_definition_add_column, "hyper_table_definition_add_column");
    resolve(create_table, "hyper_create_table");
    resolve(create_inserter, "hyper_create_inserter");
    resolve(create_inserter_buffer, "hyper_create_inserter_buffer");
    resolve(inserter_buffer_add_binary, "hyper_inserter_buffer_add_binary");
    resolve(inserter_buffer_flush, "hyper_inserter_buffer_flush");
    resolve(close_inserter, "hyper_close_inserter");
    resolve(inserter_buffer_add_double, "hyper_inserter_buffer_add_double");
    resolve(inserter_buffer_add_int64, "hyper_inserter_buffer_add_int64");
    resolve(inserter_buffer_add_null, "hyper_inserter_buffer_add_null");
    resolve(inserter_buffer_add_date, "hyper_inserter_buffer_add_date");
    resolve(inserter_buffer_destroy, "hyper_inserter_buffer_destroy");
    resolve(encode_date, "hyper_encode_date");
    resolve(encode_time, "hyper_encode_time");
    resolve(get_table_definition, "hyper_get_table_definition");
    resolve(table_definition_column_count, "hyper_table_definition_column_count");
    resolve(table_definition_column_type_tag, "hyper_table_definition_column_type_tag");
    resolve(table_definition_column_name, "hyper_table_definition_column_name");
    resolve(string_list_at, "hyper_string_list_at");
    resolve(string_list_size, "hyper_string_list_size");
    resolve(execute_query, "hyper_execute_query");
    resolve(rowset_get_next_chunk, "hyper_rowset_get_next_chunk");
    resolve(rowset_chunk_field_values, "hyper_rowset_chunk_field_values");
    resolve(rowset_get_table_definition, "hyper_rowset_get_table_definition");
    resolve(decode_date, "hyper_decode_date");
    resolve(close_rowset, "hyper_close_rowset");
    resolve(destroy_rowset_chunk, "hyper_destroy_rowset_chunk");
    resolve(get_schema_names, "hyper_get_schema_names");
    resolve(parse_numeric, "hyper_parse_numeric");
    resolve(decode_time, "hyper_decode_time");
    resolve(table_definition_column_type_modifier, "hyper_table_definition_column_type_modifier");
    resolve(get_scale_from_modifier, "hyper_get_scale_from_modifier");
    resolve(string_list_destroy, "hyper_string_list_destroy");
    // Last: being set is what "loaded" means.
    resolve(connect, "hyper_connect");
}

void reportHyperError(int code, ActionItem *action, hyper_error_t *error)
{
    HyperApi &api = HyperApi::instance();
    const hyper_error_field_value v = api.error_get_field(error, HYPER_ERROR_FIELD_MESSAGE);
    const QString message = v.discriminator == 1 && v.value.string ? QString::fromUtf8(v.value.string) : QString();
    plugin::failAction(action, QStringLiteral("Tableau Hyper Error (%1):%2").arg(code).arg(message));
    api.error_destroy(error);
}
