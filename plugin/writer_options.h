// The parameters the three writers share, with their XML keys and defaults.
#pragma once

#include "tessaril/xml_node.h"

#include <QString>
#include <QStringList>

struct WriterOptions {
    QString fileName;                 // filename
    bool checkNameCollision = true;   // checkNameCollision
    bool createDir = false;           // createDir
    bool writeAllColumns = true;      // writeAllColumns
    QStringList toWrite;              // <ToWrite>
    bool writeAllRows = true;         // writeAllRows
    QString testCol;                  // testCol
    QString testValue;                // testValue
    int dft = 0;                      // dft
    QString dateFormat;               // dateFormat
    int dtft = 0;                     // dtft
    QString dateTimeFormat;           // dateTimeFormat
    QString refDate;                  // refDate
    QString refDateTime;              // refDateTime
    int elapsedDateUnit = 2;          // elapsedTimeUnit, or elapsedDateUnit in writeQVX
    int elapsedDateTimeUnit = 2;      // elapsedDateTimeUnit
    QStringList dateCols;             // <Date>
    QStringList dateTimeCols;         // <DateTime>
    QStringList dateETCols;           // <DateET>
    QStringList dateTimeETCols;       // <DateTimeET>

    // elapsedDateKey and its default differ between the writers.
    void load(const XMLNode &node, const char *elapsedDateKey, int elapsedDateDefault);
};
