// Copying a QVD table into a new QVD file through the QVD library alone:
// every dual's number and text, each field's number format and tags and the
// symbol order stay as they were.
#pragma once

#include "qvd_file.h"
#include "qvd_writer.h"

#include <QString>

#include <cstdint>

// false with a message; the target is then left as it was.
bool qvdCopy(const QString &in, const QString &out, QString *error, int64_t *rows = nullptr);

// The value that a symbol read from a QVD file stands for, as the writer
// takes it: a number, a text, or a dual of both.
QvdValue qvdValueOf(const QvdSymbol &symbol);
