#pragma once

#include "hyper_engine.h"
#include "hyper_output_file.h"

#include "plugin/writer_options.h"

#include "tessaril/action_item.h"

#include <cstdint>

// WriteHyper: writes its input into a table of a new or existing Hyper file.
class ActionWriteHyper : public ActionItem {
public:
    struct Params {
        WriterOptions common;                          // elapsed Date unit under elapsedTimeUnit
        QString tableName = QStringLiteral("Extract"); // tableName
        QString schema = QStringLiteral("Extract");    // schema
        int mode = 0;                                  // mode: 0 create, 1 update
        int rowBuffSz = 1000;                          // rowBuffSz
        QStringList spatialCols;                       // <Spatial>
        bool emptyTable = false; // emptyTable: an input without rows still gets its table
    };

    ActionWriteHyper(const XMLNode &node, GlobalParameters *globals);
    ~ActionWriteHyper() override;

    const char *getClassName() const override { return "WriteHyper"; }
    UpdateClassWidget *createEditor(QWidget *parent) override;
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

    // One converter per written column: reads a cell, adds one value or a
    // NULL to the inserter buffer.
    using Converter = void (*)(ActionWriteHyper &self, const char *cell);

    // What the converters use.
    hyper_inserter_buffer_t *m_buffer = nullptr;
    CompiledDateFormat m_dateFormat;
    CompiledDateFormat m_dateTimeFormat;
    qint64 m_refDate = 0;
    qint64 m_refDateTime = 0;
    int m_batch = 0;
    int m_dateWarnings = 0;
    std::vector<char> m_staging; // UTF-8 of a text cell
    size_t m_column = 0;         // the written column being converted
    qint64 m_rowNumber = 0;      // of the row being written, from 1
    // Per written column: the integers the table column takes, and the
    // values that could not be written as they were.
    struct ColumnLimits {
        int64_t min = INT64_MIN;
        int64_t max = INT64_MAX;
    };
    struct ColumnNotes {
        qint64 notNumbers = 0;
        qint64 outOfRange = 0;
        qint64 dates = 0;    // values read as dates or times
        qint64 notDates = 0; // values that were not, written as NULL
        QString firstNotDate;
    };
    std::vector<ColumnLimits> m_limits;
    std::vector<ColumnNotes> m_notes;
    void dateRead() { ++m_notes[m_column].dates; }
    void dateWarning(QStringView text);
    void added(int code, hyper_error_t *error);
    void notANumber(const QString &text);
    void outOfRange(const QString &value);

private:
    bool setUp();
    bool perRow();
    bool doInit();
    bool doSetUp();
    bool doPerRow();
    void doClose();
    bool commitBatch();
    bool waitForCommit();
    void dropBatch();
    bool saveFile();
    void reportNotes();
    QString readAsText(size_t column) const;
    bool chooseForUpdate(const QList<HyperColumn> &table, const OneRow &row, const QString &file);
    bool createTable(const OneRow &row, const QString &file);
    bool startBatch(int inserterCode, int bufferCode);
    void writeRow(const OneRow &row);
    void passOn(const OneRow &row);

    HyperEngine m_engine;
    hyper_table_definition_t *m_definition = nullptr;
    hyper_inserter_t *m_inserter = nullptr;
    int m_testIndex = -1;
    std::vector<int> m_columnMap;
    std::vector<Converter> m_converters;
    QStringList m_names; // of the written columns, in table order
    QByteArray m_selectList;
    // The file of the run once the set-up reached it, built under a
    // temporary name.
    HyperOutputFile m_output;
    qint64 m_committed = 0; // rows committed by this run
    qint64 m_inFlight = 0;  // rows of the batch the engine is committing
};
