// The locks under which the run-time loaded libraries are loaded, once per
// process each.
#pragma once

#include <QMutex>

QMutex &hyperLoadLock();
QMutex &extractLoadLock();
QMutex &hdfsLoadLock();
