#include "tessaril/global_parameters.h"

#include <QDir>
#include <QFileInfo>

QString GlobalParameters::contractFile(const QString &name) const
{
    if (m_graphDir.isEmpty() || name.isEmpty() || !QFileInfo(name).isAbsolute())
        return name;
    const QString base = QDir::cleanPath(m_graphDir) + QLatin1Char('/');
    const QString clean = QDir::cleanPath(name);
    if (clean.startsWith(base))
        return clean.mid(base.size());
    return name;
}
