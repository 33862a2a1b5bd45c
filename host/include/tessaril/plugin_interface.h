#pragma once

#include "tessaril/xml_node.h"

#include <QtPlugin>

class ActionItem;

// What the host asks of a plug-in's root object.
class TessarilPluginInterface {
public:
    virtual ~TessarilPluginInterface() = default;                     // 0
    // A new action of the catalogue's index, or null.
    virtual ActionItem *createAction(int index, int flags) = 0;        // 1
    virtual void reserved2() = 0;                                      // 2
    virtual double version() = 0;                                      // 3
    virtual int reserved4() = 0;                                       // 4
    virtual int reserved5() = 0;                                       // 5
    virtual void *reserved6(XMLNode node) = 0;                         // 6
};

#define TessarilPluginInterface_iid "TessarilPluginInterface/1.0"
Q_DECLARE_INTERFACE(TessarilPluginInterface, TessarilPluginInterface_iid)

// The flag of createAction that keeps deprecated actions from being made.
constexpr int CreateActionNoDeprecated = 2;
