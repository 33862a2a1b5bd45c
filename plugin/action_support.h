// What every action of the plug-in does the same way: failing a run,
// warning, and keeping its icon.
#pragma once

#include "tessaril/action_item.h"

#include <QPixmap>
#include <QString>

namespace plugin {

// Logs at level 1, sets the run status to 5 and the action's error flag.
// Returns true, which is what init and run routines return to fail.
bool failAction(ActionItem *action, const QString &message);
// Logs at level 2 and sets the action's warning flag.
void warnAction(ActionItem *action, const QString &message);
void logInfo(const QString &message);

// Fails the run of an action whose engine is not part of this build.
bool failNotAvailable(ActionItem *action);

// One process-wide icon pixmap per action class, made on first use and
// released when the library is unloaded.
struct IconCache {
    QPixmap *pixmap = nullptr;
    ~IconCache();
};

} // namespace plugin
