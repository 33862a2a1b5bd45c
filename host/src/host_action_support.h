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

// The delimiter parameter: one character, or "tab".
inline char csvDelimiter(const QString &text)
{
    if (text == QLatin1String("tab") || text == QLatin1String("\\t"))
        return '\t';
    return text.isEmpty() ? ',' : char(text.at(0).toLatin1());
}
