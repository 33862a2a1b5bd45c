#pragma once

#include "hyper_engine.h"

#include "tessaril/action_item.h"

#include <vector>

// ReadHyper: emits the result of one query on a Hyper file.
class ActionReadHyper : public ActionItem {
public:
    struct Params {
        QString fileName;                                                // fileName
        QString schemaName = QStringLiteral("Extract");                  // schemaName
        QString tableName = QStringLiteral("Extract");                   // tableName
        QString sql = QStringLiteral("SELECT * FROM \"%SN%\".\"%TN%\""); // sql
        quint32 limit = 0;                                               // limit, 0 for none
        bool millis = false;                                             // millis
        bool isoDates = false; // isoDates: yyyy-MM-dd dates, and milliseconds always
    };

    ActionReadHyper(const XMLNode &node, GlobalParameters *globals);
    ~ActionReadHyper() override;

    const char *getClassName() const override { return "ReadHyper"; }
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

    // The schema names of the file (which 1) or the table names of its
    // schema (which 0), for the editor; empty when they cannot be read.
    QStringList listHyperNames(int which);

    struct Column;
    using Decoder = void (*)(ActionReadHyper &self, Column &column, const uint8_t *value, size_t size, char **cell);
    struct Column {
        Decoder decode = nullptr;
        double divisor = 1;
        double number = 0;          // the cell of numeric and integer columns
        std::vector<char> text;     // text cells, grown as needed
        char *slot = nullptr;       // date and time cells
        bool roundedWarned = false; // a big int beyond 2^53 was met
        bool iso = false;           // dates as yyyy-MM-dd
        QString name;
        const HyperApi *api = nullptr;
        // The texts of days met lately, by day number modulo their count.
        struct DayText {
            uint32_t day = UINT32_MAX;
            char16_t units[8];
        };
        static constexpr uint32_t knownDays = 1024;
        std::vector<DayText> days;
    };

private:
    bool setUp();
    bool perRow();
    bool doInit();
    bool doSetUp();
    QString queryText();
    bool doPerRow();
    void releaseRun();
    QStringList listNames(int which);

    HyperEngine m_engine;
    hyper_rowset_t *m_rowset = nullptr;
    hyper_rowset_chunk_t *m_chunk = nullptr;
    size_t m_columnsInChunk = 0;
    size_t m_rowsInChunk = 0;
    const uint8_t *const *m_values = nullptr;
    const size_t *m_sizes = nullptr;
    const int8_t *m_nulls = nullptr;
    size_t m_row = 0;
    qint64 m_rowsRead = 0;
    std::vector<Column> m_columns;
    std::vector<char> m_slots;
};
