// The parameters that `convert` gives its reader and writer so that values
// arrive as the user sees them: dates as dates, duals as the part that the
// output can hold. A graph keeps the actions' own defaults.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

class ActionRegistry;

using ActionSettings = QList<QPair<QString, QString>>;

// The columns of an input that Qlik shows as dates, times and timestamps,
// from a QVX field's FieldFormat or a QVD field's NumberFormat and tags.
struct DatedColumns {
    QStringList dates, times, timestamps;
    QStringList duals; // QVX dual fields that are none of these
};
// False when the file's header cannot be read (the run then says why).
bool qvxDatedColumns(const QString &file, DatedColumns *columns);
bool qvdDatedColumns(const QString &file, DatedColumns *columns);
// A Hyper table's, asked of the engine through a query of its catalogue.
bool hyperDatedColumns(const ActionRegistry &registry, const QString &file, const QString &schema,
                       const QString &table, DatedColumns *columns);

// Adds to the settings what the user did not set: in is the input file as
// given, reader and writer the actions' class names.
void addValueSettings(const ActionRegistry &registry, const QString &in, const QString &reader, const QString &writer,
                      ActionSettings *readerSettings, ActionSettings *writerSettings);
