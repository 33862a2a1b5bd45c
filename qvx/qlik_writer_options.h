// The parameters writeQVX and writeQVD share: what every writer has, the
// table's name, how times and duals are read, how the values show inside
// Qlik, and the split into one file per value.
#pragma once

#include "plugin/writer_options.h"

#include <QString>
#include <QStringList>
#include <QTextStream>

class GlobalParameters;

struct QlikWriterOptions {
    WriterOptions common;                                  // elapsed Date unit under elapsedDateUnit
    QString tableName;                                     // tableName
    QString splitVar;                                      // splitVar
    QString qlikDateFormat = QStringLiteral("yyyy-MM-dd"); // qlikDateFormat: how dates show inside Qlik
    QString qlikTimeFormat;                                // qlikTimeFormat: its default is the writer's
    QString timeFormat = QStringLiteral("hh:mm:ss");       // timeFormat: how Time texts read
    bool advancedNaming = false;                           // advancedNaming: the file name is an expression
    int split = 0;                                         // split: 0 one file, 1 one per value of splitVar
    QStringList timeCols;                                  // <Time>
    QStringList timeETCols;                                // <TimeET>
    QStringList dualIntStringCols;                         // <DualIntString>
    QStringList dualDoubleStringCols;                      // <DualDoubleString>

    explicit QlikWriterOptions(const QString &qlikTimeDefault) : qlikTimeFormat(qlikTimeDefault) {}

    // Reads the keys of node; a key that is not there keeps the value held
    // (the default, for a new action).
    void load(const XMLNode &node);
    // The attributes from writeAllColumns on, each when it differs from
    // defaults, then the file name (shortened as the graph saves names) and
    // the table's; the writer saves its own flags before them.
    void saveAttributes(QTextStream &out, const QlikWriterOptions &defaults, GlobalParameters *globals);
    // The child lists, in the order both writers save them.
    void saveLists(QTextStream &out) const;
};
