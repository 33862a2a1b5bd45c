#pragma once

#include "qvd_file.h"

#include "qvx/qvx_field_decoder.h"

#include "tessaril/action_item.h"
#include "tessaril/row_buffer.h"

#include <QStringList>

#include <memory>
#include <vector>

class QvdRowDecoder;

// readQVD: emits the rows of a QVD file, read in the runner's own process.
// Each field's symbols are made into row cells once, as qvd2qvx and readQVX
// would make them; a row is then one look-up per field.
class ActionReadQVD : public ActionItem {
public:
    struct Params {
        QString fileName;      // fileName
        QStringList toRead;    // <ToRead>: the columns read, in this order; empty: all
        bool keepDuals = false; // keepDuals: a number with a text of its own is read as both, not as its text
        qint64 limit = 0;      // limit: the most rows read, 0 for all
        // duals: as readQVX's key, 0 number and text, 1 the text, 2 the
        // number, 3 by the field's format
        int duals = 0;
        bool isoDates = false; // isoDates: fields shown as dates or times give ISO texts
    };

    ActionReadQVD(const XMLNode &node, GlobalParameters *globals);
    ~ActionReadQVD() override;

    const char *getClassName() const override { return "readQVD"; }
    UpdateClassWidget *createEditor(QWidget *parent) override;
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

    // How many reads have been handed to threads in ranges, for tests.
    static int64_t rangeReads();

private:
    bool setUp();
    bool readRow();
    bool initRun();
    bool setUpRun();
    bool readRowRun();
    bool readRangeRow();
    bool readRangeRowRun();
    void startRanges();
    bool fail(const QString &why);

    std::unique_ptr<QvdFile> m_qvd;
    RowBuffer m_cells{1 << 20};
    struct Column {
        int field = 0;
        qint64 bitOffset = 0;
        qint64 bitWidth = 0;
        qint64 bias = 0;
        std::vector<char *> symbols; // symbol k's cell; the last one is NULL's
    };
    std::vector<Column> m_columns;
    std::vector<char> m_records; // a chunk of the index table, 8 bytes over
    qint64 m_chunkFirst = 0;
    qint64 m_chunkCount = 0;
    qint64 m_row = 0;
    qint64 m_rows = 0; // the rows to read
    std::unique_ptr<QvdRowDecoder> m_ranges; // a large table's rows, decoded on threads
    QString m_name;
};
