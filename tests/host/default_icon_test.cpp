// An action without an icon of its own, asked for one in a program that
// links the host's core and Qt Gui but not the host's graphical library:
// the core loads that library for the empty icon instead of failing.

#include "tessaril/action_item.h"

#include <QGuiApplication>
#include <QPixmap>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

class PlainAction : public ActionItem {
public:
    PlainAction() : ActionItem(XMLNode::emptyNode(), nullptr) {}
    const char *getClassName() const override { return "plain"; }
    QString getDescription() const override { return QString(); }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override {}
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return new PlainAction; }
};

} // namespace

TEST(DefaultIcon, TheCoreLoadsTheGraphicalLibraryForIt)
{
    // The program does not load it by itself: the test shows the loading.
    ASSERT_EQ(::dlopen("libTessarilGui.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
    PlainAction action;
    EXPECT_TRUE(action.getIcon(16).isNull());
    EXPECT_NE(::dlopen("libTessarilGui.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_TRUE(action.getIcon(32).isNull());
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
