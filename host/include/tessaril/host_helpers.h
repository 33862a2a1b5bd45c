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
// Hands a written file to the user of a web host (MainUI::copyForWeb).
void copyForWeb(const QString &file);
// The text of a column-list button: the names joined by ", ", at most
// maxLength characters; names that do not fit are shown as "...". An empty
// list shows "...", the sign that a click chooses.
QString stringFromStringList(const QStringList &list, int maxLength = 50);

// With check on, the written column names (all, or those of the column map)
// must be distinct, compared case-insensitively; a duplicate is logged at
// level 1 and the result is true (stop).
bool doCheckNameCollision(const OneRow *row, bool check, ActionItem *action,
                          const std::vector<int> &columnMap, const QString &file);
