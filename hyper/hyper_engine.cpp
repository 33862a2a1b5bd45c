/*
 * Opens a private engine instance with one connection to a data file, closes both again, and
 * copies a table definition into plain column records. Opening follows a fixed order: the library,
 * the instance, its endpoint, then a connection whose parameters carry that endpoint and the file
 * name. The handles reach the caller through HyperEngine, and after a failed open those already
 * made stay in it. closeHyperEngine accepts such a half-open engine too, since it tests each
 * handle.
 */
#include "hyper_engine.h"

#include "plugin/action_support.h"

#include "tessaril/action_item.h"
#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"

#include <QDir>
#include <QFile>

int openHyperEngine(HyperEngine &engine, ActionItem *action, const QString &fileName, int createMode)
{
    HyperApi &api = HyperApi::instance();
    // A library that is already loaded is reused. The second test below tells whether this load
    // worked.
    if (!api.isLoaded())
        api.load();
    if (!api.isLoaded()) {
        plugin::failAction(action,
                           QStringLiteral("\nERROR: Cannot load/find Tableau Hyper engine:\nI am searching for '") +
                               HyperApi::libraryPath() +
                               QStringLiteral("'.\nPlease install (or update) Additional Components to access "
                                              "Tableau Hyper files first. This can be done in the Advanced "
                                              "Parameters tab.\n"));
        const QString why = api.loadError();
        if (!why.isEmpty())
            plugin::failAction(action, QStringLiteral("ERROR: ") + why);
        return 1;
    }
    QFile::remove(QDir::current().filePath(QStringLiteral("hyperd.log")));

    hyper_parameters_t *instanceParameters = nullptr;
    if (hyper_error_t *e = api.create_instance_parameters(&instanceParameters, true)) {
        reportHyperError(65, action, e);
        return 1;
    }
    hyper_error_t *e = api.instance_create(nullptr, false, instanceParameters, &engine.instance);
    // Freed before e is tested, so that success and failure both release the parameters.
    api.parameters_destroy(instanceParameters);
    if (e) {
        reportHyperError(66, action, e);
        return 1;
    }
    const char *endpoint = api.instance_get_endpoint_descriptor(engine.instance);

    hyper_parameters_t *connectionParameters = nullptr;
    if ((e = api.create_connection_parameters(nullptr, &connectionParameters))) {
        reportHyperError(67, action, e);
        return 1;
    }
    // The endpoint ties the connection to the instance started above, so the instance has to exist
    // first.
    if ((e = api.parameters_set(connectionParameters, "endpoint", endpoint))) {
        api.parameters_destroy(connectionParameters);
        reportHyperError(68, action, e);
        return 1;
    }
    const QString name = action->expandFile(fileName);
    // Only replace mode removes the old file. A file that does not exist is no error, because the
    // exists test then skips the removal.
    if (createMode == HYPER_CREATE_AND_REPLACE && QFile::exists(name) && !QFile::remove(name)) {
        api.parameters_destroy(connectionParameters);
        plugin::failAction(action, QStringLiteral("Cannot delete the file '") + name + QLatin1Char('\''));
        return 1;
    }
    if ((e = api.parameters_set(connectionParameters, "dbname", name.toLocal8Bit().constData()))) {
        api.parameters_destroy(connectionParameters);
        reportHyperError(69, action, e);
        return 1;
    }
    e = api.connect(connectionParameters, &engine.connection, createMode);
    api.parameters_destroy(connectionParameters);
    if (e) {
        reportHyperError(70, action, e);
        return 1;
    }
    return 0;
}

void closeHyperEngine(HyperEngine &engine)
{
    HyperApi &api = HyperApi::instance();
    if (!api.isLoaded())
        return;
    // The connection goes before the instance it was opened on. Clearing each handle makes a
    // second call do nothing.
    if (engine.connection) {
        api.disconnect(engine.connection);
        engine.connection = nullptr;
    }
    if (engine.instance) {
        api.instance_close(engine.instance);
        engine.instance = nullptr;
    }
}

QList<HyperColumn> readTableDefinition(const hyper_table_definition_t *definition)
{
    HyperApi &api = HyperApi::instance();
    QList<HyperColumn> out;
    const size_t n = api.table_definition_column_count(definition);
    for (uint32_t i = 0; i < n; ++i) {
        HyperColumn c;
        c.name = QString::fromUtf8(api.table_definition_column_name(definition, i));
        c.tag = api.table_definition_column_type_tag(definition, i);
        // The scale is packed into the type modifier, so the library has to extract it.
        c.scale = int(api.get_scale_from_modifier(api.table_definition_column_type_modifier(definition, i)));
        out << c;
    }
    return out;
}
