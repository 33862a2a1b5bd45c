#include "tessaril/file_replacement.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString replacedFile(const QString &name)
{
    const QFileInfo info(name);
    if (!info.isSymLink())
        return name;
    return info.exists() ? info.canonicalFilePath() : info.symLinkTarget();
}

namespace {

std::mutex temporaryMutex;
std::vector<QByteArray> &temporaryNames()
{
    static std::vector<QByteArray> names;
    return names;
}

void keepTemporaryName(const QString &name)
{
    std::lock_guard<std::mutex> lock(temporaryMutex);
    temporaryNames().push_back(QFile::encodeName(name));
}

} // namespace

void removeTemporaryFiles()
{
    // Those renamed into place are gone already: their names fail here.
    std::lock_guard<std::mutex> lock(temporaryMutex);
    for (const QByteArray &name : temporaryNames())
        ::unlink(name.constData());
    temporaryNames().clear();
}

int openTempBeside(const QString &target, const struct stat *replaced, QString *tempName)
{
    const QFileInfo t(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString temp = QStringLiteral("%1/.%2.%3.tmp")
                                 .arg(t.absolutePath(), t.fileName())
                                 .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        const int fd = ::open(QFile::encodeName(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        if (replaced)
            (void)::fchmod(fd, replaced->st_mode & 07777);
        *tempName = temp;
        keepTemporaryName(temp);
        return fd;
    }
    errno = EEXIST;
    return -1;
}
