#pragma once

#include "tessaril/action_item.h"
#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"

// Ends a host action's run as a failure: log, run status, error flag.
inline bool failHostAction(ActionItem *a, const QString &message)
{
    MainUI::instance()->addLog(1, message);
    if (a->globals())
        a->globals()->setRunStatus(GlobalParameters::Failed);
    a->m_errorFlag = true;
    return true;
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
    return failHostAction(a, QStringLiteral("%1: the delimiter '%2' is not a Latin-1 character")
                                 .arg(QString::fromLatin1(a->getClassName()), text));
}
