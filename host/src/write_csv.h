#pragma once

#include "tessaril/action_item.h"

#include <cstdio>

// Writes its input as RFC 4180 CSV (UTF-8) to a file or, for "-", to
// standard output, and passes every row on.
class ActionWriteCSV : public ActionItem {
public:
    struct Params {
        QString fileName;
        QString delimiter = QStringLiteral(",");
    };

    ActionWriteCSV(const XMLNode &node, GlobalParameters *globals);

    const char *getClassName() const override { return "writeCSV"; }
    QString getDescription() const override { return QStringLiteral("Write a CSV file (RFC 4180, UTF-8)"); }
    QStringList getFileTypes() const override { return {QStringLiteral("csv")}; }
    void saveParameters(QTextStream &out) override;
    bool init() override;
    bool close() override;
    void setRunRoutine() override;
    ActionItem *createFromXML(const XMLNode &node, GlobalParameters *globals) override;

    Params params;

private:
    bool writeRow();
    bool writeFailed();

    std::FILE *m_out = nullptr;
    bool m_ownsFile = false;
    bool m_headerDone = false;
    char m_delim = ',';
    QString m_name;
    QByteArray m_line;
};
