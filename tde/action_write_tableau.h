#pragma once

#include "tableau_extract_api.h"

#include "hyper/hyper_output_file.h"
#include "plugin/writer_options.h"

#include "tessaril/action_item.h"

#include <QSet>

#include <memory>
#include <vector>

// writeTDE (deprecated): writes its input into the table "Extract" of a
// Tableau extract through the older Tableau Extract API, one API row
// filled again for every input row.
class ActionWriteTableau : public ActionItem {
public:
    struct Params {
        WriterOptions common;    // elapsed Date unit under elapsedTimeUnit
        int engine = 1;          // engine: 1 Hyper, 0 TDE
        int mode = 0;            // mode: 0 replace, 1 update
        QStringList spatialCols; // <Spatial>
    };

    ActionWriteTableau(const XMLNode &node, GlobalParameters *globals);
    ~ActionWriteTableau() override;

    const char *getClassName() const override { return "writeTDE"; }
    UpdateClassWidget *createEditor(QWidget *parent) override;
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

    // One setter per written column: puts its cell into column `column` of
    // the API row; returns the API's result, or another value when the
    // staging buffer could not grow (m_outOfMemory is then set).
    using Setter = TAB_RESULT (*)(ActionWriteTableau &self, int column, const char *cell);

    // What the setters use.
    TableauExtractApi *m_api = nullptr;
    TAB_HANDLE m_row = nullptr;
    CompiledDateFormat m_dateFormat;
    CompiledDateFormat m_dateTimeFormat;
    bool m_noDateFormat = true;
    bool m_noDateTimeFormat = true;
    qint64 m_refDate = 0;
    qint64 m_refDateTime = 0;
    bool m_outOfMemory = false;
    QString m_file;
    std::vector<QString> m_columnNames; // of the written columns
    std::vector<char> m_warned;         // per written column, the kinds of warning given
    enum Warning { aboveInt32 = 1, notAscii = 2, refused = 4 };
    // The text staging buffer: an input area of m_capacity units and the
    // output area of ToTableauString (2 x m_capacity units). Null when a
    // text of `need` units (its 0 included) does not fit and it cannot grow.
    char16_t *inputArea(size_t need);
    char16_t *outputArea() { return m_staging.get() + m_capacity; }
    // A text through the input area and ToTableauString; null as above.
    const char16_t *toTableauText(const QString &text);
    void warnColumnOnce(int column, Warning kind, const QString &what);

private:
    bool run();
    bool firstRow(OneRow *row);
    bool planCreate(const OneRow &row);
    bool createTable();
    bool openForUpdate(const OneRow &row);
    bool writeRow(const OneRow &row);
    bool fail(const QString &message);

    bool m_initialized = false; // TabExtractAPIInitialize succeeded, cleanup due
    TAB_HANDLE m_extract = nullptr;
    TAB_HANDLE m_definition = nullptr;
    TAB_HANDLE m_table = nullptr;
    bool m_firstRow = true;
    int m_testIndex = -1;
    std::vector<int> m_columnMap;
    bool m_direct = false;
    std::vector<Setter> m_setters;
    std::vector<TAB_TYPE> m_types; // of the columns made, in create mode
    std::unique_ptr<char16_t[]> m_staging;
    size_t m_capacity = 0;
    HyperOutputFile m_output; // the Hyper engine's file until it is complete
};

// The setters 1 to 22, by number.
ActionWriteTableau::Setter tableauSetter(int number);
