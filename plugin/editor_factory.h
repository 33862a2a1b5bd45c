// The actions' editors, looked up by the action's class. The editors'
// library registers them, so that an action's folder never includes its
// editor and a program without widgets loads the actions without them.
#pragma once

#include <typeindex>

class ActionItem;
class QWidget;
class UpdateClassWidget;

namespace plugin {

class EditorFactory {
public:
    using Make = UpdateClassWidget *(*)(QWidget *parent, ActionItem *action);

    // Called once per action class when the editors' library is loaded.
    static void add(std::type_index actionClass, Make make);
    // A new editor of the action, or null when no editor is registered for
    // its class (a program that does not link the editors).
    static UpdateClassWidget *create(ActionItem *action, QWidget *parent);
};

} // namespace plugin
