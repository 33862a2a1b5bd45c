#pragma once

#include "plugin/writer_options.h"

#include "tessaril/action_item.h"

// writeQVX: writes its input to one QVX file, or to one file per value of a
// split column.
class ActionWriteQVX : public ActionItem {
public:
    struct Params {
        WriterOptions common;                                // elapsed Date unit under elapsedDateUnit
        QString tableName;                                   // tableName
        QString splitVar;                                    // splitVar
        QString qlikDateFormat = QStringLiteral("yyyy-MM-dd"); // qlikDateFormat
        QString qlikTimeFormat = QStringLiteral("HH:mm:ss");   // qlikTimeFormat
        QString timeFormat = QStringLiteral("hh:mm:ss");       // timeFormat
        int blockSize = 1;                                   // blockSize, in MiB
        bool useBlock = false;                               // useBlock
        bool advancedNaming = false;                         // advancedNaming
        bool emptyFile = false;                              // emptyFile
        int split = 0;                                       // split: 0 one file, 1 per value
        QStringList timeCols;                                // <Time>
        QStringList timeETCols;                              // <TimeET>
        QStringList dualIntStringCols;                       // <DualIntString>
        QStringList dualDoubleStringCols;                    // <DualDoubleString>
    };

    ActionWriteQVX(const XMLNode &node, GlobalParameters *globals);
    ~ActionWriteQVX() override;

    const char *getClassName() const override { return "writeQVX"; }
    QPixmap getIcon(int size) override;
    QString getDescription() const override;
    void showHelp() override;
    QStringList getKeywords() const override;
    void saveParameters(QTextStream &out) override;
    bool init() override;
    bool close() override;
    void setRunRoutine() override;
    ActionItem *createFromXML(const XMLNode &node, GlobalParameters *globals) override;

    Params params;

private:
    bool run();
};
