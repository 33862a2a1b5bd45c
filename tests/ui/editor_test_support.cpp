/*
 * Routes Qt's messages through a handler that adds each text to the catcher alive at the time and
 * still calls the handler it replaced, which the destructor puts back.
 */
#include "editor_test_support.h"

#include <QtGlobal>

namespace {
QtMessages *catcher = nullptr;
QtMessageHandler previous = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (catcher)
        catcher->texts << text;
    if (previous)
        previous(type, context, text);
}
} // namespace

QtMessages::QtMessages()
{
    catcher = this;
    previous = qInstallMessageHandler(collect);
}

QtMessages::~QtMessages()
{
    qInstallMessageHandler(previous);
    catcher = nullptr;
}
