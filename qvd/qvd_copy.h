// Copying a QVD table into a new QVD file through the QVD library alone:
// every dual's number and text, each field's number format and tags and the
// symbol order stay as they were.
#pragma once

#include <QString>

#include <cstdint>

// false with a message; the target is then left as it was.
bool qvdCopy(const QString &in, const QString &out, QString *error, int64_t *rows = nullptr);
