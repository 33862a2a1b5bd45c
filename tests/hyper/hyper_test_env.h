// What the Hyper tests share: the engine layer is expected in the installed
// layout (dist/tableau2), and each test makes its files in a folder of its own.
#pragma once

#include "support/test_support.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QFileInfo>

#include <gtest/gtest.h>

inline QString hyperdPath()
{
    return distDir() + QStringLiteral("/tableau2/hyper/hyperd");
}

// Runs psql against a second engine, started here on its own socket.
class SecondEngine {
public:
    SecondEngine()
    {
        m_dir.setAutoRemove(true);
        m_process.setProgram(hyperdPath());
        m_process.setArguments({QStringLiteral("run"), QStringLiteral("--skip-license"), QStringLiteral("--no-password"),
                                QStringLiteral("--init-user=tableau_internal_user"),
                                QStringLiteral("--listen-connection=tab.domain://%1/domain/.s.PGSQL.7484").arg(m_dir.path()),
                                QStringLiteral("--log-dir=%1").arg(m_dir.path())});
        m_process.start();
        m_process.waitForStarted();
        for (int i = 0; i < 600 && !QFile::exists(m_dir.filePath(QStringLiteral(".s.PGSQL.7484"))); ++i)
            QThread::msleep(50);
        QThread::msleep(200);
    }
    ~SecondEngine()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }
    // psql's unaligned output of a query on a file, or "ERROR ..." on failure.
    QString psql(const QString &file, const QString &sql)
    {
        QProcess p;
        QString db = file;
        db.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"));
        p.start(QStringLiteral("psql"), {QStringLiteral("host=%1 port=7484 user=tableau_internal_user dbname='%2'").arg(m_dir.path(), db),
                                         QStringLiteral("-At"), QStringLiteral("-F"), QStringLiteral("|"), QStringLiteral("-c"), sql});
        p.waitForFinished(60000);
        if (p.exitCode() != 0)
            return QStringLiteral("ERROR ") + QString::fromUtf8(p.readAllStandardError());
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};

