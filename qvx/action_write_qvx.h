#pragma once

#include "qlik_writer_options.h"
#include "qvx_output_file.h"

#include "tessaril/action_item.h"

#include <QHash>
#include <QSet>

#include <map>
#include <memory>

class QvxRecordPipeline;

// writeQVX: writes its input to one QVX file, or to one file per value of a
// split column.
class ActionWriteQVX : public ActionItem {
public:
    // The Qlik time format is written into the header as Qlik spells it.
    struct Params : QlikWriterOptions {
        Params() : QlikWriterOptions(QStringLiteral("HH:mm:ss")) {}
        int blockSize = 1;       // blockSize, in MiB
        bool useBlock = false;   // useBlock
        bool emptyFile = false;  // emptyFile
        bool emptyTable = false; // emptyTable: an input without rows still gets its file (one file only)
    };

    ActionWriteQVX(const XMLNode &node, GlobalParameters *globals);
    ~ActionWriteQVX() override;

    const char *getClassName() const override { return "writeQVX"; }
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

    // Records of the last run that were encoded on the encoders' threads.
    qint64 threadedRecords() const { return m_threadedRecords; }

private:
    // The entry points run their bodies through plugin::guardEntry.
    bool setUp();
    bool perRow();
    bool passThrough();
    bool initRun();
    bool setUpRun();
    bool perRowRun();
    bool closeRun();
    // Ends and names every file of a successful run; a failed run removes
    // them and leaves what was there before.
    Outcome finishFiles();
    void discardFiles();
    void reportCounts();
    void noSplitValue();
    OneRow *nextRow();
    // Steps common to the first written row and every later one: pass the
    // row on, test it, write it. Returns the run routine's result.
    bool handleRow(OneRow *row);
    void buildFields(const OneRow &row);
    // How a column of the kind reads its values, for the messages.
    QString readAsText(QvxColumnKind kind) const;
    // Reads the typed columns of pin 1. Returns the run routine's result:
    // true when the run ends (it failed, or was stopped meanwhile).
    bool readColumnTypes(const OneRow &row);
    void passOn(const OneRow &row);
    Outcome openSplitFile(QvxOutputFile &file, const QString &value);
    // A record of the one file: the first batch's worth on this thread, the
    // rest through the encoders' threads when there are several.
    Outcome writeSingle(const OneRow &row);

    int m_testIndex = -1;
    int m_splitIndex = -1;
    bool m_sorted = false;
    QString m_currentSplit;
    QSet<QString> m_finishedSplits; // sorted mode: values whose file is complete
    QHash<QString, QString> m_fileValues;            // split mode: file name -> the split value that made it
    std::vector<QvxOutputFile::Finished> m_finished; // ended files, named at the end of the run
    qint64 m_noSplitValue = 0;                       // rows that no file takes
    QvxOutputSettings m_settings;
    QvxOutputFile m_single{&m_settings};
    std::map<QString, std::unique_ptr<QvxOutputFile>> m_splitFiles;
    std::unique_ptr<QvxRecordPipeline> m_pipeline; // declared after the file it writes to
    int m_encoders = 1;
    bool m_encodersForced = false; // by TESSARIL_QVX_THREADS, for any table
    bool m_readsText = false;      // some column's writer reads its values as text
    int m_batchRows = 0;
    qint64 m_singleRecords = 0; // written on this thread
    qint64 m_threadedRecords = 0;
    QSet<QString> m_sets[8]; // the typed column sets of this run, in look-up order
};

// A split value as it may go into a file name: "/", "\" and control
// characters become "_".
QString splitValueForFileName(const QString &value);
