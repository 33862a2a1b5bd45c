// What the Hyper tests share: the engine layer is expected in the installed
// layout (dist/tableau2), and each test makes its files in a folder of its own.
#pragma once

#include "support/program_run.h"
#include "support/test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
        m_process.start(hyperdPath(),
                        {QStringLiteral("run"), QStringLiteral("--skip-license"), QStringLiteral("--no-password"),
                         QStringLiteral("--init-user=tableau_internal_user"),
                         QStringLiteral("--listen-connection=tab.domain://%1/domain/.s.PGSQL.7484").arg(m_dir.path()),
                         QStringLiteral("--log-dir=%1").arg(m_dir.path())});
        // Ready once it answers a query, not only once its socket exists or
        // takes a connection.
        const QByteArray socketPath = QFile::encodeName(m_dir.filePath(QStringLiteral(".s.PGSQL.7484")));
        waitUntil(
            [&] {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strncpy(address.sun_path, socketPath.constData(), sizeof address.sun_path - 1);
                const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
                ::close(fd);
                return accepted && psql(QString(), QStringLiteral("SELECT 1")) == QLatin1String("1");
            },
            30000);
    }
    ~SecondEngine() { m_process.stop(5000); }
    // psql's unaligned output of a query on a file, or "ERROR ..." on failure.
    // The file is attached for the query alone and detached before psql
    // ends: the engine writes a database back only when it lets it go, and
    // a session that merely ends leaves that write to happen a moment
    // later, while the code under test may already read or copy the file.
    QString psql(const QString &file, const QString &sql)
    {
        QStringList arguments{QStringLiteral("host=%1 port=7484 user=tableau_internal_user dbname=''").arg(m_dir.path()),
                              QStringLiteral("-At"), QStringLiteral("-F"), QStringLiteral("|"),
                              QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1")};
        const bool attach = !file.isEmpty();
        if (attach) {
            QString name = file;
            name.replace(QLatin1Char('"'), QLatin1String("\"\""));
            arguments << QStringLiteral("-c") << QStringLiteral("ATTACH DATABASE \"%1\" AS tested").arg(name);
        }
        arguments << QStringLiteral("-c") << sql;
        if (attach)
            arguments << QStringLiteral("-c") << QStringLiteral("DETACH DATABASE tested");
        ProgramOptions options;
        options.timeoutMs = 60000;
        const ProgramResult p = runProgram(QStringLiteral("psql"), arguments, options);
        if (p.exitCode != 0)
            return QStringLiteral("ERROR ") + QString::fromUtf8(p.err) + p.error;
        QString out = QString::fromUtf8(p.out).trimmed();
        if (attach) {
            // Without the two commands' own lines.
            out.remove(0, out.indexOf(QLatin1Char('\n')) + 1);
            out.truncate(std::max<qsizetype>(out.lastIndexOf(QLatin1Char('\n')), 0));
        }
        return out;
    }

private:
    QTemporaryDir m_dir;
    RunningProgram m_process;
};

