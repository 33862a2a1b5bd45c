// Registers each action's editor with the plug-in's editor factory when
// this library is loaded.

#include "interface_action_read_hyper.h"
#include "interface_action_read_qvd.h"
#include "interface_action_read_qvx.h"
#include "interface_action_write_hyper.h"
#include "interface_action_write_qvd.h"
#include "interface_action_write_qvx.h"
#include "interface_action_write_tableau.h"

#include "hyper/action_read_hyper.h"
#include "hyper/action_write_hyper.h"
#include "plugin/editor_factory.h"
#include "qvd/action_read_qvd.h"
#include "qvd/action_write_qvd.h"
#include "qvx/action_read_qvx.h"
#include "qvx/action_write_qvx.h"
#include "tde/action_write_tableau.h"

#include <typeinfo>

namespace editors {

namespace {

template <class Editor, class Action> UpdateClassWidget *make(QWidget *parent, ActionItem *action)
{
    return new Editor(parent, static_cast<Action *>(action));
}

template <class Editor, class Action> void add()
{
    plugin::EditorFactory::add(typeid(Action), &make<Editor, Action>);
}

// Static set-up: the library is linked whole wherever it is linked.
const bool registered = [] {
    add<Interface_ActionReadHyper, ActionReadHyper>();
    add<Interface_ActionReadQVX, ActionReadQVX>();
    add<Interface_ActionWriteHyper, ActionWriteHyper>();
    add<interface_actionWriteQVX, ActionWriteQVX>();
    add<Interface_ActionWriteTableau, ActionWriteTableau>();
    add<Interface_ActionReadQVD, ActionReadQVD>();
    add<Interface_ActionWriteQVD, ActionWriteQVD>();
    return true;
}();

} // namespace

} // namespace editors
