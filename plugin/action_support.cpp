#include "action_support.h"

#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"

#include <QCoreApplication>

namespace plugin {

bool failAction(ActionItem *action, const QString &message)
{
    MainUI::instance()->addLog(1, message);
    if (action->globals())
        action->globals()->setRunStatus(GlobalParameters::Failed);
    action->m_errorFlag = true;
    return true;
}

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

IconCache::~IconCache()
{
    // A pixmap may only be released while the application object exists;
    // at process exit the system takes the memory back anyway.
    if (QCoreApplication::instance())
        delete pixmap;
}

} // namespace plugin
