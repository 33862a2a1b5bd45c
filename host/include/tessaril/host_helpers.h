#pragma once

#include <QPixmap>
#include <QString>
#include <QStringList>

#include <vector>

class ActionItem;
class OneRow;

// Renders an SVG resource at size x size; the cache keeps the last rendering.
QPixmap renderSVG(int size, const QString &path, QPixmap *&cache);
// Scales a bitmap icon to size x size; the cache keeps the last result.
QPixmap resizeIcon(int size, const QPixmap &source, QPixmap *&cache);
// Opens the help page of an id (anchor may be empty).
void openHelp(const QString &helpId, const QString &anchor);
QString copyForWeb(const QString &text);
QString stringFromStringList(const QStringList &list);

// With check on, the written column names (all, or those of the column map)
// must be distinct, compared case-insensitively; a duplicate is logged at
// level 1 and the result is true (stop).
bool doCheckNameCollision(const OneRow *row, bool check, ActionItem *action,
                          const std::vector<int> &columnMap, const QString &file);
