/*
 * Marks an action or its run as warned or failed and writes the matching log line through MainUI.
 * The failure functions return true, so that an entry point can hand their result straight on.
 */
#include "action_support.h"

#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"

namespace plugin {

void warnAction(ActionItem *action, const QString &message)
{
    MainUI::instance()->addLog(2, message);
    action->m_warningFlag = true;
}

void logInfo(const QString &message)
{
    MainUI::instance()->addLog(3, message);
}

bool failNotAvailable(ActionItem *action)
{
    return failAction(action, QStringLiteral("'%1' is not available in this build")
                                  .arg(QString::fromUtf8(action->getClassName())));
}

bool failException(ActionItem *action, const char *what) noexcept
{
    // Making the message may need memory too: then the run fails without it.
    try {
        const QString name = QString::fromUtf8(action->getClassName());
        failAction(action, what ? QStringLiteral("ERROR in '%1': %2").arg(name, QString::fromUtf8(what))
                                : QStringLiteral("ERROR in '%1': not enough memory").arg(name));
    } catch (...) {
        // Builds no string, since a lack of memory may be what led here; an action without globals
        // gets its error flag alone.
        if (action->globals())
            action->globals()->setRunStatus(GlobalParameters::Failed);
        action->m_errorFlag = true;
    }
    return true;
}

} // namespace plugin
