#pragma once

#include "qvd_writer.h"

#include "plugin/writer_options.h"
#include "qvx/qlik_writer_options.h"

#include "tessaril/action_item.h"

#include <QSet>

#include <map>
#include <memory>
#include <string>
#include <vector>

class OneRow;

// writeQVD: writes its input to a QVD file as Qlik writes one, or to one
// file per value of a split column, and passes its rows on. Its parameters
// are writeQVX's that apply to a QVD.
class ActionWriteQVD : public ActionItem {
public:
    // The Qlik formats make the values' texts, so the time format is a
    // Qt one here.
    struct Params : QlikWriterOptions {
        Params() : QlikWriterOptions(QStringLiteral("hh:mm:ss")) {}
    };

    ActionWriteQVD(const XMLNode &node, GlobalParameters *globals);
    ~ActionWriteQVD() override;

    const char *getClassName() const override { return "writeQVD"; }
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

    // How a column's cells become values; chosen at the first written row.
    enum class Kind { Plain, DateTime, Date, Time, DateTimeET, DateET, TimeET, DualInt, DualDouble };
    struct Column {
        QString name;
        int source = 0;
        int meta = 0;
        Kind kind = Kind::Plain;
        std::string text; // the UTF-8 of this row's text
        qint64 unconverted = 0;
    };

private:
    bool setUp();
    bool perRow();
    bool passThrough();
    bool initRun();
    bool setUpRun();
    bool perRowRun();
    bool closeRun();
    bool handleRow(OneRow *row);
    void passOn(const OneRow &row);
    bool writeRow(const OneRow &row);
    QvdValue valueOf(Column &c, const char *cell);
    QvdWriter *writerFor(const OneRow &row);
    bool openWriter(QvdWriter &writer, const QString &file, const QString &table);

    int m_testIndex = -1;
    qint64 m_row = 0;
    QString m_file;
    std::vector<Column> m_columns;
    std::vector<QvdValue> m_values;
    std::unique_ptr<QvdWriter> m_writer; // one file
    std::vector<QvdColumn> m_qvdColumns;
    int m_splitIndex = -1;
    std::map<QString, std::unique_ptr<QvdWriter>> m_splits; // split value -> its file's writer
    std::map<QString, QString> m_fileValues;                // file name -> the split value that made it
    qint64 m_noSplitValue = 0;
    CompiledDateFormat m_dateTimeFormat;
    CompiledDateFormat m_dateFormat;
    qint64 m_refDateTime = 0;
    qint64 m_refDate = 0;
};
