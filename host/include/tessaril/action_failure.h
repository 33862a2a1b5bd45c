// How an action ends its run as a failure, for the host's own actions and
// the plug-in's alike.
#pragma once

#include <QString>

class ActionItem;

namespace tessaril {

// Logs at level 1, sets the run status to 5 and the action's error flag.
// Returns true, which is what init and run routines return to fail.
bool failAction(ActionItem *action, const QString &message);

} // namespace tessaril
