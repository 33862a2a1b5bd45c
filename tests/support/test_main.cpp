// Tests run with a QApplication (on the offscreen platform) because icons
// are pixmaps.
#include <QApplication>
#include <QDir>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    // Qt wants a private runtime folder and complains on every start (also
    // when the build lists the tests) when the session gives none.
    if (qgetenv("XDG_RUNTIME_DIR").isEmpty()) {
        const QByteArray dir = QFile::encodeName(QDir::tempPath()) + "/tessaril-tests-runtime-" + QByteArray::number(getuid());
        ::mkdir(dir.constData(), 0700);
        struct stat st;
        if (::lstat(dir.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
            qputenv("XDG_RUNTIME_DIR", dir);
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
