#pragma once

#include "tessaril/action_failure.h"
#include "tessaril/action_item.h"
#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"

// The readers' name for tessaril::failAction.
inline bool failHostAction(ActionItem *a, const QString &message)
{
    return tessaril::failAction(a, message);
}

// The delimiter parameter: one character, or "tab". A character outside
// Latin-1 has no byte of its own: false.
inline bool csvDelimiter(const QString &text, char *delim)
{
    if (text == QLatin1String("tab") || text == QLatin1String("\\t")) {
        *delim = '\t';
        return true;
    }
    if (text.isEmpty()) {
        *delim = ',';
        return true;
    }
    if (text.at(0).unicode() > 0xFF)
        return false;
    *delim = char(text.at(0).unicode());
    return true;
}

inline bool failOnDelimiter(ActionItem *a, const QString &text)
{
    return tessaril::failAction(a, QStringLiteral("%1: the delimiter '%2' is not a Latin-1 character")
                                       .arg(QString::fromLatin1(a->getClassName()), text));
}
