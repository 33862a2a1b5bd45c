/*
 * Finds the Hyper library beside the program, resolves its entry points and publishes them to the
 * process as one table of function pointers. load() fills a local table first and copies it into
 * the shared object only when every required symbol was found, so a failed load leaves the shared
 * pointers untouched. The load lock covers loading and the error text, while the atomic flag lets
 * other threads use the pointers without that lock. A load must therefore have succeeded before
 * reportHyperError() or other code calls through the table.
 */
#include "hyper_api.h"

#include "plugin/action_support.h"
#include "plugin/load_locks.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

HyperApi &HyperApi::instance()
{
    // A function-local static: C++ constructs it once, at the first call, even when several
    // threads arrive together.
    static HyperApi api;
    return api;
}

QString HyperApi::libraryPath()
{
    // absolutePath() also resolves the "..": a program in /opt/app/bin looks for
    // /opt/app/tableau2/libtableauhyperapi.so.
    return QDir(QCoreApplication::applicationDirPath() + QStringLiteral("/../tableau2")).absolutePath() +
           QStringLiteral("/libtableauhyperapi.so");
}

QString HyperApi::loadError() const
{
    // load() rewrites the text under this lock, so the copy must be made under it too.
    QMutexLocker lock(&hyperLoadLock());
    return m_loadError;
}

void HyperApi::load()
{
    QMutexLocker lock(&hyperLoadLock());
    // Tested under the lock: a thread that waited while another one loaded the library returns
    // here and does not fill the table again.
    if (isLoaded())
        return;
    m_loadError.clear();
    const QString path = libraryPath();
    // An absent library leaves the error text empty, which lets a caller tell it apart from a
    // library that exists but does not load.
    if (!QFileInfo::exists(path))
        return;
    // Loaded for the life of the process: QLibrary's destructor does not unload.
    QLibrary lib(path);
    if (!lib.load()) {
        m_loadError = QStringLiteral("cannot load '%1': %2").arg(path, lib.errorString());
        return;
    }
    // Filled aside, so that no half-resolved table is ever seen through the shared object.
    HyperApiEntries e;
    const char *missing = nullptr;
    // Resolves one symbol into a slot, cast to the slot's own pointer type. Only the first name
    // not found is kept for the message; later calls still run but do not replace it.
    auto need = [&lib, &missing](auto &slot, const char *name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(lib.resolve(name));
        if (!slot && !missing)
            missing = name;
    };
    need(e.get_table_names, "hyper_get_table_names");
    need(e.connect, "hyper_connect");
    need(e.create_connection_parameters, "hyper_create_connection_parameters");
    need(e.parameters_set, "hyper_parameters_set");
    need(e.instance_create, "hyper_instance_create");
    need(e.create_instance_parameters, "hyper_create_instance_parameters");
    need(e.instance_get_endpoint_descriptor, "hyper_instance_get_endpoint_descriptor");
    need(e.error_get_field, "hyper_error_get_field");
    need(e.disconnect, "hyper_disconnect");
    need(e.error_destroy, "hyper_error_destroy");
    need(e.destroy_table_definition, "hyper_destroy_table_definition");
    need(e.parameters_destroy, "hyper_parameters_destroy");
    need(e.instance_close, "hyper_instance_close");
    need(e.create_schema, "hyper_create_schema");
    need(e.create_table_definition, "hyper_create_table_definition");
    need(e.table_definition_add_column, "hyper_table_definition_add_column");
    need(e.create_table, "hyper_create_table");
    need(e.create_inserter, "hyper_create_inserter");
    need(e.create_inserter_buffer, "hyper_create_inserter_buffer");
    need(e.inserter_buffer_add_binary, "hyper_inserter_buffer_add_binary");
    need(e.inserter_buffer_flush, "hyper_inserter_buffer_flush");
    need(e.close_inserter, "hyper_close_inserter");
    need(e.inserter_buffer_add_double, "hyper_inserter_buffer_add_double");
    need(e.inserter_buffer_add_int64, "hyper_inserter_buffer_add_int64");
    need(e.inserter_buffer_add_null, "hyper_inserter_buffer_add_null");
    need(e.inserter_buffer_add_date, "hyper_inserter_buffer_add_date");
    need(e.inserter_buffer_destroy, "hyper_inserter_buffer_destroy");
    need(e.encode_date, "hyper_encode_date");
    need(e.encode_time, "hyper_encode_time");
    need(e.get_table_definition, "hyper_get_table_definition");
    need(e.table_definition_column_count, "hyper_table_definition_column_count");
    need(e.table_definition_column_type_tag, "hyper_table_definition_column_type_tag");
    need(e.table_definition_column_name, "hyper_table_definition_column_name");
    need(e.string_list_at, "hyper_string_list_at");
    need(e.string_list_size, "hyper_string_list_size");
    need(e.execute_query, "hyper_execute_query");
    need(e.rowset_get_next_chunk, "hyper_rowset_get_next_chunk");
    need(e.rowset_chunk_field_values, "hyper_rowset_chunk_field_values");
    need(e.rowset_get_table_definition, "hyper_rowset_get_table_definition");
    need(e.decode_date, "hyper_decode_date");
    need(e.close_rowset, "hyper_close_rowset");
    need(e.destroy_rowset_chunk, "hyper_destroy_rowset_chunk");
    need(e.get_schema_names, "hyper_get_schema_names");
    // Never called: not required.
    e.parse_numeric = reinterpret_cast<decltype(e.parse_numeric)>(lib.resolve("hyper_parse_numeric"));
    need(e.decode_time, "hyper_decode_time");
    need(e.table_definition_column_type_modifier, "hyper_table_definition_column_type_modifier");
    need(e.get_scale_from_modifier, "hyper_get_scale_from_modifier");
    need(e.string_list_destroy, "hyper_string_list_destroy");
    need(e.detach_all_databases, "hyper_detach_all_databases");
    need(e.close_inserter_async, "hyper_close_inserter_async");
    need(e.wait_for_inserts, "hyper_wait_for_inserts");
    // The pointers resolved so far die with the local table, so nothing in the shared one refers
    // to the library once it is unloaded.
    if (missing) {
        m_loadError = QStringLiteral("the library '%1' has no entry point '%2'").arg(path, QLatin1String(missing));
        lib.unload();
        return;
    }
    // Copies only the entry points, not the flag or the error text. The release store must come
    // last: it pairs with the acquire in isLoaded(), so a thread that reads true also sees the
    // pointers.
    static_cast<HyperApiEntries &>(*this) = e;
    m_loaded.store(true, std::memory_order_release);
}

void reportHyperError(int code, ActionItem *action, hyper_error_t *error)
{
    HyperApi &api = HyperApi::instance();
    const hyper_error_field_value v = api.error_get_field(error, HYPER_ERROR_FIELD_MESSAGE);
    // The string member of the union is read only under discriminator 1; otherwise the report
    // carries the code with an empty message.
    const QString message = v.discriminator == 1 && v.value.string ? QString::fromUtf8(v.value.string) : QString();
    // The message is inserted last, so a "%1" inside it is not taken for a placeholder.
    plugin::failAction(action, QStringLiteral("Tableau Hyper Error (%1):%2").arg(code).arg(message));
    // Must follow the conversion above, which reads text reached through the error. The caller may
    // not use the error afterwards.
    api.error_destroy(error);
}
