// The icon of an action that has none. A pixmap is a Qt Gui object and the
// core library links no Qt Gui: its graphical library sets this when it is
// loaded. Returned objects are built in the caller's place, so the core
// never constructs or destroys a pixmap itself.
#pragma once

#include <QPixmap>

#include <atomic>

using DefaultIcon = QPixmap (*)(int size);
extern std::atomic<DefaultIcon> tessarilDefaultIcon;
