#pragma once

#include "tessaril/action_item.h"
#include "tessaril/file_replacement.h"

#include <memory>
#include <vector>

// Writes its input as RFC 4180 CSV (UTF-8) to a file or, for "-", to
// standard output, and passes every row on. A file is written as a new file
// beside it that takes its name only when the run succeeds, so that a failed
// or killed run leaves whatever was there before.
class ActionWriteCSV : public ActionItem {
public:
    struct Params {
        QString fileName;
        QString delimiter = QStringLiteral(",");
        bool createDir = false; // create the file's folder when it is missing
    };

    ActionWriteCSV(const XMLNode &node, GlobalParameters *globals);
    ~ActionWriteCSV() override;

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
    bool writeFailed(int err);
    bool writeFailed(const QString &why);
    // The reason of a failure is in m_output.error().
    Outcome openOutput();
    // Writes the buffered bytes out (errno set on failure).
    Outcome drain();
    // Closes the output without giving the new file its name.
    void discard();
    // Makes room for n more bytes in the buffer, writing out what it held
    // (errno set on failure).
    Outcome reserve(size_t n);
    Outcome writeHeaderLine(const OneRow &row);
    void chooseWriters(const OneRow &row);

    // How one column's cells become field bytes, chosen at the first row:
    // put writes the field and returns its end.
    struct ColumnWriter {
        char *(*put)(char *out, const char *cell, char delim);
    };

    int m_fd = -1; // the output's descriptor: standard output's or m_output's
    ReplacementFile m_output;
    bool m_headerDone = false;
    char m_delim = ',';
    QString m_name;
    std::unique_ptr<char[]> m_buf;
    size_t m_capacity = 0;
    size_t m_used = 0;
    const RowSchema *m_schema = nullptr;
    std::vector<ColumnWriter> m_writers;
    // The room a row takes apart from its texts, and the columns of texts,
    // whose room depends on their length.
    size_t m_fixedRoom = 0;
    std::vector<int> m_textColumns;
};
