// What every action of the plug-in does the same way: failing a run,
// warning, and keeping its icon.
#pragma once

#include "tessaril/action_failure.h"
#include "tessaril/action_item.h"

#include <QPixmap>
#include <QString>

#include <exception>
#include <new>

namespace plugin {

// Logs at level 1, sets the run status to 5 and the action's error flag.
// Returns true, which is what init and run routines return to fail.
using tessaril::failAction;
// Logs at level 2 and sets the action's warning flag.
void warnAction(ActionItem *action, const QString &message);
void logInfo(const QString &message);

// Fails the run of an action whose engine is not part of this build.
bool failNotAvailable(ActionItem *action);

// Fails the run for an exception that reached an entry point of an action.
bool failException(ActionItem *action, const char *what) noexcept;

// Runs the body of an entry point (init, a run routine, close) so that no
// exception leaves it for the host: a failed allocation, or anything else
// thrown, fails the run instead. Returns the body's result, true after a
// failure.
template <class Body> bool guardEntry(ActionItem *action, Body &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return failException(action, nullptr);
    } catch (const std::exception &e) {
        return failException(action, e.what());
    } catch (...) {
        return failException(action, "unknown exception");
    }
}

// One process-wide icon pixmap per action class, made on first use and
// released when the library is unloaded.
struct IconCache {
    QPixmap *pixmap = nullptr;
    ~IconCache();
};

} // namespace plugin
