// The table header of a QVX file, as the reader accepts it.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

enum class QvxType { IeeeReal, UnsignedInteger, SignedInteger, Text, PackedBcd, QvDual, Unsupported };
enum class QvxNull { Never, ZeroLength, FlagWithUndefinedData, FlagSuppressData };
enum class QvxExtent { Counted, Fix, ZeroTerminated, Other };

struct QvxFieldHeader {
    QString name;
    QvxType type = QvxType::Unsupported;
    QByteArray typeText; // as written, for messages
    int byteWidth = 0;
    QvxNull nullRepresentation = QvxNull::FlagSuppressData;
    int fixPointDecimals = 0; // digits right of the radix point
    QByteArray codePage = "65001";
    QvxExtent extent = QvxExtent::Counted;
    QByteArray extentText;
    bool bigEndian = false;
    // FieldFormat: how Qlik shows the values (UNKNOWN, ASCII, INTEGER,
    // REAL, FIX, MONEY, DATE, TIME, TIMESTAMP, INTERVAL), and its pattern.
    QByteArray formatType;
    QString formatPattern;
};

struct QvxTableHeader {
    bool usesSeparatorByte = false;
    qint64 blockSize = 0;
    std::vector<QvxFieldHeader> fields;
};

// Parses the header text (everything before the first 0 byte of the file).
// On failure returns false and sets error to the message for the file
// named fileName.
// On failure, error is the message and reason (when given) says where the
// XML text is broken.
bool parseQvxHeader(const QByteArray &text, const QString &fileName, QvxTableHeader *header, QString *error,
                    QString *reason = nullptr);
