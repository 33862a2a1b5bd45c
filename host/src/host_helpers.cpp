/*
 * Supplies shared helpers for icons, help pages, shortened name lists and a check for duplicate
 * column names. The two pixmap functions keep their last result in a cache pointer that the caller
 * holds, while messages go to the MainUI log. The column check also marks the run as failed when
 * it is given an action with globals.
 */
#include "tessaril/host_helpers.h"

#include "tessaril/action_item.h"
#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"
#include "tessaril/one_row.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>
#include <QUrl>

#include <algorithm>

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
    // The cache must be null or come from new, as it is deleted here; copies returned earlier keep
    // their own reference to the pixel data.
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
    // Without a GUI application there is no desktop service to call, so the address goes to the
    // log.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QDesktopServices::openUrl(QUrl(url));
    else
        MainUI::instance()->addLog(3, QStringLiteral("Help: %1").arg(url));
}

void copyForWeb(const QString &file)
{
    MainUI::instance()->copyForWeb(file);
}

QString stringFromStringList(const QStringList &list, int maxLength)
{
    const QString more = QStringLiteral("...");
    if (list.isEmpty())
        return more;
    const QString all = list.join(QStringLiteral(", "));
    if (all.size() <= maxLength)
        return all;
    // Whole names only, as many as fit with the ", ..." that follows them.
    QString text;
    for (const QString &name : list) {
        const QString next = text.isEmpty() ? name : text + QStringLiteral(", ") + name;
        // Room for the closing ", ..." is reserved: with maxLength 12, "alpha" needs 10 and fits,
        // but "alpha, beta" needs 16, giving "alpha, ...".
        if (next.size() + 2 + more.size() > maxLength)
            break;
        text = next;
    }
    // Not even the first name fits, so it is cut: "temperature" at 8 becomes "tempe..."; below 3
    // the result is still the three dots.
    if (text.isEmpty())
        return list.first().left(std::max(0, maxLength - int(more.size()))) + more;
    return text + QStringLiteral(", ") + more;
}

bool doCheckNameCollision(const OneRow *row, bool check, ActionItem *action, const std::vector<int> &columnMap,
                          const QString &file)
{
    if (!check || !row)
        return false;
    QSet<QString> seen;
    // An empty map means every column in order; otherwise only the mapped source columns are
    // compared.
    const int n = columnMap.empty() ? row->nCol() : int(columnMap.size());
    for (int k = 0; k < n; ++k) {
        const int src = columnMap.empty() ? k : columnMap[size_t(k)];
        const QString name = row->colName(src);
        const QString key = name.toCaseFolded();
        if (seen.contains(key)) {
            MainUI::instance()->addLog(
                1, QStringLiteral("Cannot write '%1': the column name '%2' is used twice (names are compared "
                                  "without regard to case)")
                       .arg(file, name));
            if (action) {
                action->m_errorFlag = true;
                if (action->globals())
                    action->globals()->setRunStatus(GlobalParameters::Failed);
            }
            return true;
        }
        seen.insert(key);
    }
    return false;
}
