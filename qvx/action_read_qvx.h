#pragma once

#include "qvx_field_decoder.h"

#include "tessaril/action_item.h"
#include "tessaril/row_buffer.h"

#include <memory>
#include <vector>

class InputStream;

// readQVX: emits the records of a QVX file, optionally converting a QVD
// file to it first.
class ActionReadQVX : public ActionItem {
public:
    struct Params {
        QString fileName;         // fileName
        int bufferSize = 1;       // bufferSize, in MiB
        QString convertorPath;    // convertorPath; default: the user setting
        int convertorOptions = 0; // convertorOptions: 0 never, 1 when missing, 2 always
        // duals: 0 number and text, 1 the text, 2 the number (QvxDualMode),
        // 3 by the field's format (QvxReadOptions::dualsByFormat)
        int duals = 0;
        bool isoDates = false; // isoDates: QvxReadOptions::isoDates
    };

    ActionReadQVX(const XMLNode &node, GlobalParameters *globals);
    ~ActionReadQVX() override;

    const char *getClassName() const override { return "readQVX"; }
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

    // The name readQVX reads for a given expanded name: a .qvd name reads
    // the .qvx beside it.
    static QString qvxNameFor(const QString &expanded);

private:
    // The entry points run their bodies through plugin::guardEntry.
    bool setUp();
    bool readRecord();
    bool initRun();
    bool closeRun();
    bool setUpRun();
    bool readRecordRun();
    bool endOfData(bool finished);
    // Runs the converter; false when the run must end (the reason is logged).
    bool convert(const QString &qvxName);
    bool readHeader(QByteArray *header, qint64 *headerLength);
    // Moves the bytes from `from` to the end of the data to the front and
    // fills the rest of the buffer; false after failing the run.
    bool refill(const char *from);
    // Separator files: moves past the 0x1E of the next record; false at the
    // end of the data, or after failing the run.
    bool nextRecordStart();
    bool growBuffer();
    // Picks the layout of duals behind a null flag from the first records.
    void chooseDualLayout(std::vector<QvxFieldDecoder> unflagged);
    bool failRead();
    bool failTruncated();
    qint64 dataOffset(const char *p) const { return m_bufferOffset + (p - m_buffer.data()); }

    static constexpr qint64 maxBuffer = qint64(1) << 31;

    std::unique_ptr<InputStream> m_stream;
    std::vector<char> m_buffer;
    bool m_eof = false;
    bool m_separators = false;
    qint64 m_blockSize = 0;    // 0: no blocks
    qint64 m_bufferOffset = 0; // where the buffer's first byte is in the data part
    qint64 m_record = 0;
    RowBuffer m_arena{102400};
    std::vector<QvxFieldDecoder> m_decoders;
    std::vector<QvxColumnState> m_columns;
    QvxRecordCursor m_cursor;
    QString m_name;
};
