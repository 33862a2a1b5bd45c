/*
 * Logs the message, marks the run as failed if the action has one, flags the action, and returns
 * true for callers.
 */
#include "tessaril/action_failure.h"

#include "tessaril/action_item.h"
#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"

namespace tessaril {

bool failAction(ActionItem *action, const QString &message)
{
    MainUI::instance()->addLog(1, message);
    if (action->globals())
        action->globals()->setRunStatus(GlobalParameters::Failed);
    action->m_errorFlag = true;
    return true;
}

} // namespace tessaril
