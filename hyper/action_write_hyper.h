#pragma once

#include "plugin/writer_options.h"

#include "tessaril/action_item.h"

// WriteHyper: writes its input into a table of a new or existing Hyper file.
class ActionWriteHyper : public ActionItem {
public:
    struct Params {
        WriterOptions common;                           // elapsed Date unit under elapsedTimeUnit
        QString tableName = QStringLiteral("Extract");  // tableName
        QString schema = QStringLiteral("Extract");     // schema
        int mode = 0;                                   // mode: 0 create, 1 update
        int rowBuffSz = 1000;                           // rowBuffSz
        QStringList spatialCols;                        // <Spatial>
    };

    ActionWriteHyper(const XMLNode &node, GlobalParameters *globals);
    ~ActionWriteHyper() override;

    const char *getClassName() const override { return "WriteHyper"; }
    QPixmap getIcon(int size) override;
    QString getDescription() const override;
    void showHelp() override;
    QStringList getTags() const override;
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
