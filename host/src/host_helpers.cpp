/*
 * Small helpers around writing and reporting rows: one hands a file to the main UI, one shortens a
 * name list to a given length, and one fails the run when two output columns would share a name.
 */
#include "tessaril/host_helpers.h"

#include "tessaril/action_item.h"
#include "tessaril/global_parameters.h"
#include "tessaril/main_ui.h"
#include "tessaril/one_row.h"

#include <QSet>

#include <algorithm>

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
        // With maxLength 10, "ab, cd" would need 6 + 2 + 3 = 11, so the text stays "ab" and the
        // result is "ab, ...".
        if (next.size() + 2 + more.size() > maxLength)
            break;
        text = next;
    }
    // Not even the first name fits, so it is cut; the max matters because left() with a negative
    // count returns the whole string.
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
    // An empty map means every column in order; otherwise only mapped columns are compared, and a
    // source mapped twice collides with itself.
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
            // Failed also ends the waits of a LinkQueue that has the same globals.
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
