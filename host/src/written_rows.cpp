/*
 * Builds a row test from what a writer saves: its parameters are written as XML text, parsed back,
 * and the column and value found there are captured in the returned closure.
 */
#include "written_rows.h"

#include "tessaril/action_item.h"
#include "tessaril/one_row.h"
#include "tessaril/xml_node.h"

#include <QTextStream>

std::function<bool(const OneRow &)> writtenRowTest(ActionItem &writer)
{
    QString saved;
    {
        QTextStream out(&saved);
        writer.saveParameters(out);
    }
    const XMLNode node = XMLNode::parseString(saved.toUtf8());
    if (node.isEmpty() || xmltob(node.getAttribute("writeAllRows"), true))
        return nullptr;
    const QString column = QString::fromUtf8(xmltoa(node.getAttribute("testCol")));
    const QString value = QString::fromUtf8(xmltoa(node.getAttribute("testValue")));
    // The column is looked up again only when the rows' columns change.
    struct Lookup {
        const RowSchema *schema = nullptr;
        int index = -1;
    };
    return [column, value, lookup = Lookup()](const OneRow &row) mutable {
        // Schemas are compared by address, so a run of rows sharing one needs a single lookup; a
        // negative index rejects the row.
        if (row.schema().get() != lookup.schema) {
            lookup.schema = row.schema().get();
            lookup.index = row.getIndexOfColumn(column);
        }
        return lookup.index >= 0 && row.col(lookup.index) == value;
    };
}
