#pragma once

#include "plugin/writer_options.h"

#include "tessaril/action_item.h"

// writeTDE (deprecated): writes its input through the older Tableau
// Extract API, into a .tde or a .hyper file.
class ActionWriteTableau : public ActionItem {
public:
    struct Params {
        WriterOptions common;   // elapsed Date unit under elapsedTimeUnit
        int engine = 1;         // engine: 1 Hyper, 0 TDE
        int mode = 0;           // mode: 0 replace, 1 update
        QStringList spatialCols; // <Spatial>
    };

    ActionWriteTableau(const XMLNode &node, GlobalParameters *globals);
    ~ActionWriteTableau() override;

    const char *getClassName() const override { return "writeTDE"; }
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
