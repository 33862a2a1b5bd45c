// Private to hyper/: keeps exceptions inside the actions' entry points.
#pragma once

#include "plugin/action_support.h"

#include "tessaril/action_item.h"
#include "tessaril/global_parameters.h"

#include <exception>
#include <new>

namespace hyper_p {

// The host does not expect an exception from an action: one that escapes
// (a failed allocation most likely) fails the run instead. The message
// itself may fail to allocate; the run is then failed without it.
template <class Body> bool runGuarded(ActionItem *action, const char *actionName, Body &&body)
{
    const char *what = nullptr;
    try {
        return body();
    } catch (const std::bad_alloc &) {
        what = "out of memory";
    } catch (const std::exception &e) {
        what = e.what();
    } catch (...) {
        what = "unexpected failure";
    }
    try {
        plugin::failAction(action,
                           QStringLiteral("ERROR %1: %2").arg(QLatin1String(actionName), QString::fromUtf8(what)));
    } catch (...) {
        action->m_errorFlag = true;
        if (action->globals())
            action->globals()->setRunStatus(GlobalParameters::Failed);
    }
    return true;
}

} // namespace hyper_p
