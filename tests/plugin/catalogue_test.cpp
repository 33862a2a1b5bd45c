/*
 * Exercises the plugin at three levels: its exported Qt entry points, the interface pointer
 * reached through the meta-object cast, and loading the built library through the host's registry.
 * The catalogue tests create actions by index and compare what they report with fixed
 * expectations, holding each created action in a unique_ptr because the caller owns it. The last
 * test leaves the catalogue aside and runs plugin::guardEntry with bodies that return or throw,
 * checking the result, the reported text and the action's error flag together.
 */
#include "support/test_support.h"

#include "plugin/action_support.h"
#include "plugin/plugin_entry.h"

#include "tessaril/action_item.h"
#include "tessaril/action_registry.h"
#include "tessaril/plugin_interface.h"

#include <QImage>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

// The static_cast from void* is valid only because qt_metacast, given this exact identifier,
// already returns the address of the interface part of the object. The result is not null-checked
// here; EntryPointsAndInterfaceCasts asserts that this cast succeeds.
TessarilPluginInterface *pluginInterface()
{
    return static_cast<TessarilPluginInterface *>(qt_plugin_instance()->qt_metacast("TessarilPluginInterface/1.0"));
}

// One expected row per action, where index is the value passed to createAction. Only the reading
// actions list file types.
struct Identity {
    int index;
    const char *className;
    const char *description;
    QStringList keywords;
    QStringList tags;
    QStringList fileTypes;
};

} // namespace

TEST(Catalogue, EntryPointsAndInterfaceCasts)
{
    QObject *root = qt_plugin_instance();
    ASSERT_NE(root, nullptr);
    // Repeated calls must return the same object, since pluginInterface() fetches the instance
    // anew each time.
    EXPECT_EQ(qt_plugin_instance(), root);
    void *byIid = root->qt_metacast("TessarilPluginInterface/1.0");
    void *byName = root->qt_metacast("TessarilPluginInterface");
    ASSERT_NE(byIid, nullptr);
    EXPECT_EQ(byIid, byName);
    EXPECT_EQ(root->qt_metacast("MyTessarilPluginTableau"), static_cast<void *>(root));
    EXPECT_EQ(root->qt_metacast("SomethingElse"), nullptr);
    // methodCount() includes inherited methods, so equality with QObject means the plugin class
    // adds no signals, slots or invokable methods.
    EXPECT_EQ(root->metaObject()->methodCount(), QObject::staticMetaObject.methodCount());
    // Qt 4 checks the version, debug flag and build key in this text before accepting a plugin, so
    // the whole string is pinned, newlines included.
    EXPECT_STREQ(qt_plugin_query_verification_data(),
                 "pattern=QT_PLUGIN_VERIFICATION_DATA\nversion=4.8.7\ndebug=false\nbuildkey=Windows x64 msvc release "
                 "full-config");
    TessarilPluginInterface *iface = pluginInterface();
    EXPECT_DOUBLE_EQ(iface->version(), 3.39);
    EXPECT_EQ(iface->reserved4(), 0);
    EXPECT_EQ(iface->reserved5(), 0);
    EXPECT_EQ(iface->reserved6(XMLNode::emptyNode()), nullptr);
}

TEST(Catalogue, CreateActionByIndexAndFlags)
{
    TessarilPluginInterface *iface = pluginInterface();
    EXPECT_EQ(iface->createAction(0, 2), nullptr);
    std::unique_ptr<ActionItem> tde(iface->createAction(0, 0));
    ASSERT_TRUE(tde);
    EXPECT_STREQ(tde->getClassName(), "writeTDE");
    std::unique_ptr<ActionItem> qvx(iface->createAction(1, 2)); // the flag only keeps writeTDE out
    ASSERT_TRUE(qvx);
    EXPECT_STREQ(qvx->getClassName(), "writeQVX");
    std::unique_ptr<ActionItem> qvd(iface->createAction(5, 0));
    ASSERT_TRUE(qvd);
    EXPECT_STREQ(qvd->getClassName(), "writeQVD");
    // Valid indexes run from 0 to 6; 7 and -1 are the nearest values outside and must give null.
    EXPECT_EQ(iface->createAction(7, 0), nullptr);
    EXPECT_EQ(iface->createAction(-1, 0), nullptr);
}

TEST(Catalogue, EveryActionReportsItsIdentityAndDrawsItsIcon)
{
    const Identity table[] = {
        {0, "writeTDE", "(deprecated) Write a Hyper or TDE file for exportation to Tableau",
         {"out", "write", "hyper", "tde", "tableau", "save", "output", "export", "file"}, {}, {}},
        {1, "writeQVX", "Write a QVX file for dataset exportation to Qlik",
         {"out", "write", "qvx", "qvd", "qlik", "save", "output", "export", "file"}, {}, {}},
        {2, "ReadHyper", "Read a Hyper file for dataset importation from Tableau",
         {"in", "read", "hyper", "tableau", "load", "input", "import", "file"}, {"Uncommon"}, {"hyper"}},
        {3, "readQVX", "Read a QVX file from Qlik",
         {"in", "read", "qvx", "qvd", "qlik", "load", "input", "import", "file"}, {"Uncommon"}, {"qvx", "qvd"}},
        {4, "WriteHyper", "Write a Hyper file for dataset exportation to Tableau",
         {"out", "write", "hyper", "tableau", "save", "output", "export", "file"}, {"Uncommon"}, {}},
        {5, "writeQVD", "Write a QVD file for dataset exportation to Qlik",
         {"out", "write", "qvd", "qlik", "save", "output", "export", "file"}, {}, {}},
        {6, "readQVD", "Read a QVD file from Qlik",
         {"in", "read", "qvd", "qlik", "load", "input", "import", "file"}, {"Uncommon"}, {"qvd"}},
    };
    for (const Identity &id : table) {
        std::unique_ptr<ActionItem> a(pluginInterface()->createAction(id.index, 0));
        ASSERT_TRUE(a);
        EXPECT_STREQ(a->getClassName(), id.className);
        EXPECT_EQ(a->getDescription(), QString::fromUtf8(id.description));
        // QStringList equality depends on order, so reordering an action's keywords fails here
        // just as a missing word does.
        EXPECT_EQ(a->getKeywords(), id.keywords) << id.className;
        EXPECT_EQ(a->getTags(), id.tags) << id.className;
        EXPECT_EQ(a->getFileTypes(), id.fileTypes) << id.className;
        // Asking for 16 again after 48 catches an icon cached at one size and handed back for
        // another.
        for (int size : {16, 48, 16}) {
            const QImage icon = a->getIcon(size).toImage();
            ASSERT_EQ(icon.width(), size) << id.className;
            // Something was drawn: the icon is not all transparent.
            bool painted = false;
            for (int y = 0; y < size && !painted; ++y)
                for (int x = 0; x < size && !painted; ++x)
                    painted = qAlpha(icon.pixel(x, y)) > 0;
            EXPECT_TRUE(painted) << id.className << " " << size;
        }
        // An existing action acts as the factory: even an empty node must yield a new, separately
        // owned action of the same class.
        std::unique_ptr<ActionItem> copy(a->createFromXML(XMLNode::emptyNode(), nullptr));
        ASSERT_TRUE(copy);
        EXPECT_STREQ(copy->getClassName(), id.className);
    }
}

TEST(Catalogue, TheHostLoadsThePluginFromItsFile)
{
    ActionRegistry registry;
    // loadPlugin returns the reason for failure, so an empty string means success.
    const QString why = registry.loadPlugin(QStringLiteral(TESSARIL_PLUGIN_PATH));
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    for (const char *name : {"writeTDE", "writeQVX", "ReadHyper", "readQVX", "WriteHyper", "writeQVD", "readQVD"})
        EXPECT_NE(registry.prototype(QString::fromUtf8(name)), nullptr) << name;
    EXPECT_FALSE(registry.loadPlugin(QStringLiteral("/nonexistent/libX.so")).isEmpty());
}

TEST(GuardEntry, AnExceptionFailsTheRunInsteadOfLeavingTheAction)
{
    struct Case {
        const char *what;
        // The throwing lambdas spell out "-> bool" because a body that only throws would deduce
        // void, which std::function<bool()> rejects.
        std::function<bool()> body;
        bool result;
        QStringList errors;
    } cases[] = {
        {"returns", [] { return false; }, false, {}},
        {"allocation fails", []() -> bool { throw std::bad_alloc(); }, true, {QStringLiteral("ERROR in 'testSink': not enough memory")}},
        {"a standard exception", []() -> bool { throw std::runtime_error("disk on fire"); }, true, {QStringLiteral("ERROR in 'testSink': disk on fire")}},
        {"anything else", []() -> bool { throw 7; }, true, {QStringLiteral("ERROR in 'testSink': unknown exception")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh recorder and action per case keep messages and the error flag from carrying over
        // to the next.
        RecordingUI ui;
        RowSink action;
        // True means failure: the runtime_error case gives true, "ERROR in 'testSink': disk on
        // fire" and a set flag, while a body returning false leaves no message and a clear flag.
        // bad_alloc is itself a std::exception, so its own wording requires it to be caught first.
        EXPECT_EQ(plugin::guardEntry(&action, c.body), c.result);
        EXPECT_EQ(ui.texts(1), c.errors);
        EXPECT_EQ(action.m_errorFlag, c.result);
    }
}
