/*
 * Shortens absolute file names that lie under the graph's directory and finds the folder of a
 * name, resolving relative ones against that directory.
 */
#include "tessaril/global_parameters.h"

#include <QDir>
#include <QFileInfo>

QString GlobalParameters::contractFile(const QString &name) const
{
    if (m_graphDir.isEmpty() || name.isEmpty() || !QFileInfo(name).isAbsolute())
        return name;
    // The trailing slash keeps /data/run from matching /data/run2/a.csv.
    const QString base = QDir::cleanPath(m_graphDir) + QLatin1Char('/');
    const QString clean = QDir::cleanPath(name);
    if (clean.startsWith(base))
        return clean.mid(base.size());
    return name;
}

QString GlobalParameters::folderOf(const QString &name, const QString &previous) const
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('>')) || name.startsWith(QLatin1String("hdfs:")))
        return previous;
    QString path = name;
    if (QFileInfo(path).isRelative() && !m_graphDir.isEmpty())
        path = m_graphDir + QLatin1Char('/') + path;
    const QFileInfo info(path);
    // A directory is its own folder; anything else, even a missing file, gives its parent.
    return QDir::cleanPath(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
}
