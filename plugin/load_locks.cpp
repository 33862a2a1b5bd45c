/*
 * Holds three separate mutexes, so loading one library need not block another.
 */
#include "load_locks.h"

namespace {
QMutex hyperLock;
QMutex extractLock;
QMutex hdfsLock;
} // namespace

QMutex &hyperLoadLock()
{
    return hyperLock;
}

QMutex &extractLoadLock()
{
    return extractLock;
}

QMutex &hdfsLoadLock()
{
    return hdfsLock;
}
