// The host's helpers that draw or open windows: they belong to the host's
// graphical library, so that the core library and the runner link no Qt Gui.

#include "default_icon_p.h"

#include "tessaril/host_helpers.h"
#include "tessaril/main_ui.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>
#include <QUrl>

namespace {

QPixmap noIcon(int)
{
    return QPixmap();
}

// Static set-up: loading this library gives actions without an icon of
// their own an empty one.
const bool iconInstalled = [] {
    tessarilDefaultIcon = &noIcon;
    return true;
}();

} // namespace

QPixmap renderSVG(int size, const QString &path, QPixmap *&cache)
{
    if (cache && cache->width() == size && cache->height() == size)
        return *cache;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(path);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    delete cache;
    cache = new QPixmap(QPixmap::fromImage(image));
    return *cache;
}

QPixmap resizeIcon(int size, const QPixmap &source, QPixmap *&cache)
{
    if (cache && cache->width() == size && cache->height() == size)
        return *cache;
    delete cache;
    cache = new QPixmap(source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return *cache;
}

void openHelp(const QString &helpId, const QString &anchor)
{
    QString url = QStringLiteral("https://help.tessaril.invalid/%1.html").arg(helpId);
    if (!anchor.isEmpty())
        url += QLatin1Char('#') + anchor;
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QDesktopServices::openUrl(QUrl(url));
    else
        MainUI::instance()->addLog(3, QStringLiteral("Help: %1").arg(url));
}
