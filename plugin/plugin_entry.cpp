/*
 * Gives the host one root object, made on the first request, and through it new actions by index.
 * Each action starts from an empty node, hence with default parameters, and without globals; no
 * pointer to it is kept here.
 */
#include "plugin_entry.h"

#include "hyper/action_read_hyper.h"
#include "hyper/action_write_hyper.h"
#include "qvx/action_read_qvx.h"
#include "qvd/action_read_qvd.h"
#include "qvd/action_write_qvd.h"
#include "qvx/action_write_qvx.h"
#include "tde/action_write_tableau.h"

#include <QPointer>

ActionItem *MyTessarilPluginTableau::createAction(int index, int flags)
{
    const XMLNode none = XMLNode::emptyNode();
    switch (index) {
    case 0:
        // Only index 0 heeds the flags: with CreateActionNoDeprecated set it gives null, as an
        // unknown index does.
        if (flags & CreateActionNoDeprecated)
            return nullptr;
        return new ActionWriteTableau(none, nullptr);
    case 1:
        return new ActionWriteQVX(none, nullptr);
    case 2:
        return new ActionReadHyper(none, nullptr);
    case 3:
        return new ActionReadQVX(none, nullptr);
    case 4:
        return new ActionWriteHyper(none, nullptr);
    case 5:
        return new ActionWriteQVD(none, nullptr);
    case 6:
        return new ActionReadQVD(none, nullptr);
    default:
        return nullptr;
    }
}

void *MyTessarilPluginTableau::reserved6(XMLNode node)
{
    // The node is taken by value and released on return.
    Q_UNUSED(node);
    return nullptr;
}

namespace {
// Becomes null when the object is deleted, so that the next request makes a new one instead of
// returning a dangling pointer.
QPointer<QObject> rootObject;
}

QObject *qt_plugin_instance()
{
    if (!rootObject)
        rootObject = new MyTessarilPluginTableau;
    return rootObject;
}

const char *qt_plugin_query_verification_data()
{
    return "pattern=QT_PLUGIN_VERIFICATION_DATA\nversion=4.8.7\ndebug=false\nbuildkey=Windows x64 msvc release "
           "full-config";
}
