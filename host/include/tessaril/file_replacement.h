// Writers that replace a file write a new one beside it and rename it over
// the old one at the end, so that a failed run leaves the old file whole.
#pragma once

#include <QString>

struct stat;

// The file that writing to name replaces: through a link, the file the link
// points to.
QString replacedFile(const QString &name);

// Creates and opens for writing a file of its own beside target, named
// ".<target's name>.<random>.tmp", and puts its name in *tempName. Its mode
// is that of the replaced file when replaced is given, else 0666 less the
// umask. The result is the descriptor, or -1 with errno set.
int openTempBeside(const QString &target, const struct stat *replaced, QString *tempName);

// Every temporary file made here is also kept in a process-wide list, so
// that a process that must end at once (a second interrupt, or one that an
// action cannot hear) removes those that were neither renamed nor removed.
void removeTemporaryFiles();
