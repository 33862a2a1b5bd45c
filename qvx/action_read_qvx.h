#pragma once

#include "tessaril/action_item.h"

// readQVX: emits the records of a QVX file, optionally converting a QVD
// file to it first.
class ActionReadQVX : public ActionItem {
public:
    struct Params {
        QString fileName;         // fileName
        int bufferSize = 1;       // bufferSize, in MiB
        QString convertorPath;    // convertorPath; default: the user setting
        int convertorOptions = 0; // convertorOptions: 0 never, 1 when missing, 2 always
    };

    ActionReadQVX(const XMLNode &node, GlobalParameters *globals);
    ~ActionReadQVX() override;

    const char *getClassName() const override { return "readQVX"; }
    QPixmap getIcon(int size) override;
    QString getDescription() const override;
    void showHelp() override;
    QStringList getFileTypes() const override;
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
