#pragma once

#include "tessaril/action_item.h"

// ReadHyper: emits the result of one query on a Hyper file.
class ActionReadHyper : public ActionItem {
public:
    struct Params {
        QString fileName;                                               // fileName
        QString schemaName = QStringLiteral("Extract");                 // schemaName
        QString tableName = QStringLiteral("Extract");                  // tableName
        QString sql = QStringLiteral("SELECT * FROM \"%SN%\".\"%TN%\""); // sql
        quint32 limit = 0;                                              // limit, 0 for none
        bool millis = false;                                            // millis
    };

    ActionReadHyper(const XMLNode &node, GlobalParameters *globals);
    ~ActionReadHyper() override;

    const char *getClassName() const override { return "ReadHyper"; }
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
