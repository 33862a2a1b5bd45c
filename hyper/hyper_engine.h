// A private Hyper engine instance and one connection to a file, opened for
// one use and closed after it.
#pragma once

#include "hyper_api.h"

#include <QStringList>

class ActionItem;

struct HyperEngine {
    hyper_instance_t *instance = nullptr;
    hyper_connection_t *connection = nullptr;
};

// 0 on success; 1 on failure, the action then failed.
int openHyperEngine(HyperEngine &engine, ActionItem *action, const QString &fileName, int createMode);
void closeHyperEngine(HyperEngine &engine);

// A column of a table definition as the actions read it.
struct HyperColumn {
    QString name;
    int tag = 0;
    int scale = 0;
};
QList<HyperColumn> readTableDefinition(const hyper_table_definition_t *definition);
