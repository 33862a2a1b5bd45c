#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class ActionItem;
class ActionRegistry;
class Graph;

using Settings = QList<QPair<QString, QString>>;

// Warnings about a graph file's action elements: an attribute that the
// action has no key for (the nearest key named), or a value that is not of
// its key's type or range. The attributes stay as they are; the action reads
// what it knows.
void warnAboutGraphKeys(const QByteArray &graphText);

// Warnings about %NAME% in an action's file names where the graph has no
// variable NAME: the text stays as it is, which is rarely what was meant.
void warnAboutUndefinedVariables(Graph &graph);

// The table that `convert` reads from a Hyper file when the reader's
// settings name none: the file's only table. Settings that name a table or
// a query are left alone. False with a message when the file holds several
// tables, or none, and the default table is not among them; true (and the
// settings unchanged) also when the file cannot be listed, so that the run
// itself says why.
bool chooseHyperTable(const ActionRegistry &registry, const QString &file, Settings *readerSettings,
                      QString *error);

// Warnings about column names in the writer's settings that its input does
// not have, asking the graph upstream of the writer for its columns.
void warnAboutMissingColumns(Graph &graph, ActionItem *writer, const Settings &writerSettings);
