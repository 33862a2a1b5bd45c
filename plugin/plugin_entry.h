#pragma once

#include "tessaril/plugin_interface.h"

#include <QObject>

// The plug-in's root object: the host casts it to its plug-in interface and
// asks it for actions by catalogue index.
class MyTessarilPluginTableau : public QObject, public TessarilPluginInterface {
    Q_OBJECT
    Q_INTERFACES(TessarilPluginInterface)

public:
    // Catalogue: 0 writeTDE, 1 writeQVX, 2 ReadHyper, 3 readQVX, 4 WriteHyper.
    ActionItem *createAction(int index, int flags) override;
    void reserved2() override {}
    double version() override { return 3.39; }
    int reserved4() override { return 0; }
    int reserved5() override { return 0; }
    void *reserved6(XMLNode node) override;
};

extern "C" {
Q_DECL_EXPORT QObject *qt_plugin_instance();
Q_DECL_EXPORT const char *qt_plugin_query_verification_data();
}
