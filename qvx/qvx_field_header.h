// The field headers of QVX files that this system writes, shared by writeQVX
// and the QVD converter (which links no action code).
#pragma once

#include "qvx_column_writer.h"

#include <QByteArray>
#include <QString>

// The field header of a written column, "<QvxFieldHeader>" to
// "</QvxFieldHeader>": the kind and the source meta type choose its tail. A
// FieldFormat with fmt (already escaped) and fmtType is added when fmtType
// is given; the date and time kinds always have one.
QByteArray qvxFieldHeader(const QString &name, QvxColumnKind kind, int metaType, const QByteArray &fmt = QByteArray(),
                          const char *fmtType = nullptr);
// The UTF-8 of a text inside an XML element: what XML gives a meaning to is
// escaped, what it cannot hold is replaced.
QByteArray qvxXmlEscape(const QString &text);
