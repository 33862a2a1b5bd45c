// Apart from the other action helpers: a pixmap is Qt Gui's, and a program
// that uses those helpers without any action (qvd2qvx) links no Qt Gui.

#include "action_support.h"

#include <QCoreApplication>

namespace plugin {

IconCache::~IconCache()
{
    // A pixmap may only be released while the application object exists;
    // at process exit the system takes the memory back anyway.
    if (QCoreApplication::instance())
        delete pixmap;
}

} // namespace plugin
