// Each action's createEditor reaches its editor through the factory that the
// editors' library fills, by the action's exact class.

#include "support/test_support.h"

#include "hyper/action_read_hyper.h"
#include "plugin/editor_factory.h"
#include "plugin/plugin_entry.h"
#include "qvx/action_read_qvx.h"
#include "ui/interface_action_read_hyper.h"
#include "ui/interface_action_read_qvx.h"
#include "ui/interface_action_write_hyper.h"
#include "ui/interface_action_write_qvx.h"
#include "ui/interface_action_write_tableau.h"

#include "tessaril/action_item.h"
#include "tessaril/plugin_interface.h"
#include "tessaril/update_class_widget.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The plugin's root object is asked for the interface by its id string. The answer is an untyped
// pointer, so the static_cast holds only while that string and the type in the cast name the same
// interface.
TessarilPluginInterface *catalogue()
{
    return static_cast<TessarilPluginInterface *>(qt_plugin_instance()->qt_metacast("TessarilPluginInterface/1.0"));
}

// A class of its own: no editor is registered for it.
class UnregisteredReader : public ActionReadQVX {
public:
    // An empty node and no globals are enough, as the test only asks this action for an editor.
    UnregisteredReader() : ActionReadQVX(XMLNode::emptyNode(), nullptr) {}
};

} // namespace

TEST(EditorFactory, EveryCatalogueActionGetsItsOwnEditorWithTheGivenParent)
{
    struct Case {
        int index;
        const char *editorClass;
    };
    // The index is the action's position in the catalogue, so reordering the catalogue means
    // changing this table too.
    const Case cases[] = {
        {0, Interface_ActionWriteTableau::staticMetaObject.className()},
        {1, interface_actionWriteQVX::staticMetaObject.className()},
        {2, Interface_ActionReadHyper::staticMetaObject.className()},
        {3, Interface_ActionReadQVX::staticMetaObject.className()},
        {4, Interface_ActionWriteHyper::staticMetaObject.className()},
    };
    QWidget parent;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.editorClass);
        std::unique_ptr<ActionItem> action(catalogue()->createAction(c.index, 0));
        ASSERT_TRUE(action);
        UpdateClassWidget *editor = action->createEditor(&parent);
        ASSERT_TRUE(editor);
        EXPECT_STREQ(editor->metaObject()->className(), c.editorClass);
        EXPECT_EQ(editor->parentWidget(), &parent);
        // The parent outlives the loop and would delete its children only at the end of the test,
        // after their actions are gone. Deleting here lets the editor go before its action and
        // takes it off the parent's list.
        delete editor;
    }
}

TEST(EditorFactory, TheKeyIsTheExactClassOfTheAction)
{
    UnregisteredReader derived;
    // The base class ActionReadQVX has an editor, yet its subclass gets null: the lookup does not
    // climb to base classes.
    EXPECT_EQ(derived.createEditor(nullptr), nullptr);
    EXPECT_EQ(plugin::EditorFactory::create(nullptr, nullptr), nullptr);

    ActionReadHyper reader(XMLNode::emptyNode(), nullptr);
    std::unique_ptr<UpdateClassWidget> editor(plugin::EditorFactory::create(&reader, nullptr));
    ASSERT_TRUE(editor);
    EXPECT_TRUE(qobject_cast<Interface_ActionReadHyper *>(editor.get()));
}
