#include "written_rows.h"

#include "tessaril/action_item.h"
#include "tessaril/one_row.h"
#include "tessaril/xml_node.h"

#include <QTextStream>

#include <cstring>

namespace {

// A column looked up by name again only when the rows' columns change.
struct Lookup {
    QString column;
    const RowSchema *schema = nullptr;
    int index = -1;

    int in(const OneRow &row)
    {
        if (row.schema().get() != schema) {
            schema = row.schema().get();
            index = row.getIndexOfColumn(column);
        }
        return index;
    }
};

} // namespace

std::function<bool(const OneRow &)> writtenRowTest(ActionItem &writer)
{
    QString saved;
    {
        QTextStream out(&saved);
        writer.saveParameters(out);
    }
    const XMLNode node = XMLNode::parseString(saved.toUtf8());
    if (node.isEmpty())
        return nullptr;
    const bool allRows = xmltob(node.getAttribute("writeAllRows"), true);
    Lookup test{QString::fromUtf8(xmltoa(node.getAttribute("testCol")))};
    const QString value = QString::fromUtf8(xmltoa(node.getAttribute("testValue")));

    // writeQVX writes no record with emptyFile, none in a split mode it does
    // not know, and, split on a column, none for a row without a value there.
    bool none = false;
    bool splits = false;
    Lookup split;
    if (node.getName() && std::strcmp(node.getName(), "writeQVX") == 0) {
        const int mode = xmltoi(node.getAttribute("split"), 0);
        none = xmltob(node.getAttribute("emptyFile"), false) || (mode != 0 && mode != 1);
        splits = mode == 1;
        split.column = QString::fromUtf8(xmltoa(node.getAttribute("splitVar")));
    }
    if (none)
        return [](const OneRow &) { return false; };
    if (allRows && !splits)
        return nullptr;
    return [allRows, test, value, splits, split](const OneRow &row) mutable {
        if (!allRows) {
            const int i = test.in(row);
            if (i < 0 || row.col(i) != value)
                return false;
        }
        if (splits) {
            const int i = split.in(row);
            return i >= 0 && !row.col(i).isNull();
        }
        return true;
    };
}
