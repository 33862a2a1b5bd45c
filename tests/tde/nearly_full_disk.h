// A file system of 1 MiB for one test, filled but for room enough to create
// a Hyper file and far too little for its rows. Mounting it needs root.
#pragma once

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/mount.h>

class NearlyFullDisk {
public:
    NearlyFullDisk()
    {
        if (!m_dir.isValid()) {
            m_error = QStringLiteral("no folder to mount it on");
            return;
        }
        m_at = QFile::encodeName(m_dir.path());
        if (::mount("tmpfs", m_at.constData(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
            m_error = QStringLiteral("this test makes a small file system and must run as root: ") +
                      QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        m_mounted = true;
        QFile fill(filePath(QStringLiteral("fill")));
        if (!fill.open(QIODevice::WriteOnly) || fill.write(QByteArray((1024 - 192) * 1024, 'x')) < 0)
            m_error = QStringLiteral("cannot fill the small file system");
    }
    ~NearlyFullDisk()
    {
        if (m_mounted)
            ::umount2(m_at.constData(), MNT_DETACH);
    }
    NearlyFullDisk(const NearlyFullDisk &) = delete;
    NearlyFullDisk &operator=(const NearlyFullDisk &) = delete;

    // Empty when it is ready.
    QString error() const { return m_error; }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

    // Texts that no engine compresses much: 64 hexadecimal digits each.
    static QString noise(uint64_t &state)
    {
        QString s;
        for (int k = 0; k < 4; ++k) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            s += QString::number(state, 16).rightJustified(16, QLatin1Char('0'));
        }
        return s;
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_at;
    bool m_mounted = false;
    QString m_error;
};
