/*
 * Looks for mistakes in a graph or in convert settings before the run starts, and reports them as
 * log lines that leave the graph's parameters as they are. Two checks go over XML text, one over
 * the graph file as written and one over the loaded graph's saved form. The other two need data:
 * one runs a small graph of its own to list a Hyper file's tables, the other probes the rows that
 * would reach a writer. Both silence the shared log while they ask. Only the table choice can add
 * settings or refuse the command, through its result and error text.
 */
#include "run_checks.h"

#include "action_keys.h"

#include "tessaril/action_item.h"
#include "tessaril/action_registry.h"
#include "tessaril/column_probe.h"
#include "tessaril/graph.h"
#include "tessaril/main_ui.h"
#include "tessaril/one_row.h"
#include "tessaril/xml_node.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

namespace {

void warn(const QString &text)
{
    MainUI::instance()->addLog(2, text);
}

// The result begins with a space and is empty when nearestName finds nothing, so callers can put
// it straight behind a word in their message.
QString didYouMean(const QString &given, const QStringList &names)
{
    const QString near = nearestName(given, names);
    return near.isEmpty() ? QString() : QStringLiteral(" (did you mean '%1'?)").arg(near);
}

// Takes the rows of its input and keeps their texts.
class RowCollector : public ActionItem {
public:
    // The collector is made in code and not from a graph file, hence the empty node and the null
    // parameters. The one input pin is what the row-reading link attaches to.
    explicit RowCollector(std::vector<QStringList> *rows) : ActionItem(XMLNode(), nullptr), m_rows(rows)
    {
        m_nbInputPins = 1;
    }
    const char *getClassName() const override { return "rowCollector"; }
    QString getDescription() const override { return QString(); }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override { installRunRoutine(&RowCollector::take); }
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }

private:
    // Handles one row per call: false after a row has been stored, true once the pin gives no
    // more.
    bool take()
    {
        const OneRow *row = getNextRowFromInPin(0);
        if (!row)
            return true;
        QStringList texts;
        for (int i = 0; i < row->nCol(); ++i)
            texts << row->col(i);
        m_rows->push_back(texts);
        return false;
    }
    std::vector<QStringList> *m_rows;
};

// Keeps the log quiet while the runner asks a file something on its own.
class QuietUI : public MainUI {
public:
    // Replaces the instance that warn() logs through until the object goes out of scope. A warning
    // raised while one is alive would be dropped, so callers keep it in a block that ends before
    // they report.
    QuietUI() : m_previous(MainUI::instance()) { MainUI::setInstance(this); }
    ~QuietUI() override { MainUI::setInstance(m_previous); }
    void addLog(int, const QString &) override {}
    bool displayOutOfDiskSpace(const QString &, qint64, bool) override { return false; }

private:
    MainUI *m_previous;
};

} // namespace

// Looks at the attributes of the root's direct children only; child elements, such as column
// lists, are not checked.
void warnAboutGraphKeys(const QByteArray &graphText)
{
    const XMLNode root = XMLNode::parseString(graphText);
    for (int i = 0; i < root.nChildNode(); ++i) {
        const XMLNode child = root.getChildNode(i);
        const QString className = QString::fromUtf8(child.getName());
        const std::vector<ActionKey> keys = actionKeys(className);
        // Without this, an element that has no described keys would have its attributes reported
        // as unknown.
        if (keys.empty())
            continue;
        QStringList names;
        // Column lists are written as child elements, so they are not offered as attribute names.
        for (const ActionKey &k : keys)
            if (k.type != ActionKey::Columns)
                names << QLatin1String(k.key);
        const QString who = QStringLiteral("%1 #%2").arg(className, QString::fromUtf8(xmltoa(child.getAttribute("id"))));
        for (int a = 0; a < child.nAttribute(); ++a) {
            const QString key = QString::fromUtf8(child.getAttributeName(a));
            const QString value = QString::fromUtf8(xmltoa(child.getAttributeValue(a)));
            // The host's own attributes.
            if (key == QLatin1String("id") || key == QLatin1String("version"))
                continue;
            const ActionKey *found = nullptr;
            for (const ActionKey &k : keys)
                if (key == QLatin1String(k.key))
                    found = &k;
            if (!found) {
                warn(QStringLiteral("%1: it has no key '%2' (given as %2=\"%3\"), which is kept but not used%4; its "
                                    "keys are %5")
                         .arg(who, key, value, didYouMean(key, names), names.join(QStringLiteral(", "))));
            } else if (!valueFits(*found, value)) {
                // What the action's loading makes of it.
                const QByteArray raw = value.toUtf8();
                // A flag is read by xmltob and shown as 1 or 0; a value of another type is shown
                // as the number xmltoi reads from it.
                const QString readAs = found->type == ActionKey::Flag
                                           ? QLatin1String(xmltob(raw.constData(), false) ? "1" : "0")
                                           : QString::number(xmltoi(raw.constData(), 0));
                warn(QStringLiteral("%1: the key '%2' takes %3, not '%4'; it is read as %5")
                         .arg(who, key, whatKeyTakes(*found), value, readAs));
            }
        }
    }
}

void warnAboutUndefinedVariables(Graph &graph)
{
    const XMLNode root = XMLNode::parseString(graph.saveText().toUtf8());
    // Variables given with --set count as defined only if they were set on the graph before this
    // call, as main does.
    const auto &vars = graph.globals().variables();
    // In '%OUT%/%DAY%.csv' this finds OUT, then DAY. A name cannot start with a digit, so
    // 'a%20b%20c' holds no reference.
    static const QRegularExpression reference(QStringLiteral("%([A-Za-z_][A-Za-z0-9_]*)%"));
    // A variable used in several file names is reported once, at its first use.
    QSet<QString> told;
    for (int i = 0; i < root.nChildNode(); ++i) {
        const XMLNode child = root.getChildNode(i);
        for (int a = 0; a < child.nAttribute(); ++a) {
            const QString key = QString::fromUtf8(child.getAttributeName(a));
            // Readers spell the key fileName and writers filename, so letter case is ignored here.
            if (key.compare(QLatin1String("fileName"), Qt::CaseInsensitive) != 0 &&
                key != QLatin1String("convertorPath"))
                continue;
            const QString value = QString::fromUtf8(xmltoa(child.getAttributeValue(a)));
            for (auto m = reference.globalMatch(value); m.hasNext();) {
                const QString name = m.next().captured(1);
                if (vars.contains(name) || told.contains(name))
                    continue;
                told.insert(name);
                // One arg() call with all the texts fills the places in a single pass. With
                // chained calls, the '%1' inside a value such as '%OUT%1.csv' would be taken for a
                // place to fill.
                warn(QStringLiteral("%1 #%2: the file name '%3' names the variable '%4', which is not defined, so "
                                    "it stays as it is; define it in the graph or with --set %4=VALUE")
                         .arg(QString::fromUtf8(child.getName()), QString::fromUtf8(xmltoa(child.getAttribute("id"))),
                              value, name));
            }
        }
    }
}

bool chooseHyperTable(const ActionRegistry &registry, const QString &file, Settings *readerSettings, QString *error)
{
    for (const auto &kv : *readerSettings)
        if (kv.first == QLatin1String("tableName") || kv.first == QLatin1String("schemaName") ||
            kv.first == QLatin1String("sql"))
            return true;
    // Declared outside the block because the collector writes through a pointer to it and the rows
    // are read after the listing graph is gone.
    std::vector<QStringList> tables;
    {
        // Declared before the graph, so it is destroyed after it and the graph's teardown is quiet
        // too.
        QuietUI quiet;
        Graph lister(&registry);
        // The attributes stand in single quotes and the query contains single quotes itself, so
        // both values must be escaped. The ordering in the query gives the error message a stable
        // list.
        const QString xml =
            QStringLiteral("<graph><ReadHyper id='1' fileName='%1' sql='%2'/></graph>")
                .arg(ToXMLStringTool::toXML(file),
                     ToXMLStringTool::toXML(QStringLiteral(
                         "SELECT schemaname, tablename FROM pg_catalog.pg_tables WHERE schemaname NOT IN "
                         "('pg_catalog', 'information_schema') ORDER BY schemaname, tablename")));
        QString why;
        if (!lister.loadText(xml.toUtf8(), QDir::currentPath(), &why))
            return true;
        lister.setThreads(1);
        lister.addAction(new RowCollector(&tables), 2);
        if (!lister.link(1, 0, 2, 0, &why) || !lister.run())
            return true;
    }
    // A single row of 'public' and 'Orders' adds schemaName=public and tableName=Orders. With no
    // rows, the loop below adds no names and the message says that the file holds no table.
    if (tables.size() == 1 && tables[0].size() == 2) {
        *readerSettings << qMakePair(QStringLiteral("schemaName"), tables[0][0])
                        << qMakePair(QStringLiteral("tableName"), tables[0][1]);
        return true;
    }
    QStringList names;
    for (const QStringList &t : tables) {
        // A row of another shape is not the listing asked for, so the settings stay as they are
        // and the run goes on.
        if (t.size() != 2)
            return true;
        if (t[0] == QLatin1String("Extract") && t[1] == QLatin1String("Extract"))
            return true; // the reader's own default
        names << QStringLiteral("\"%1\".\"%2\"").arg(t[0], t[1]);
    }
    *error = names.isEmpty()
                 ? QStringLiteral("the Hyper file '%1' holds no table").arg(file)
                 : QStringLiteral("the Hyper file '%1' holds %2 tables, %3; name one with --reader schemaName=S "
                                  "--reader tableName=T")
                       .arg(file)
                       .arg(names.size())
                       .arg(names.join(QStringLiteral(", ")));
    return false;
}

// The probe reads the first rows of the input, which the run must then read again. main therefore
// calls this only when IN is a regular file that is not being converted through a pipe.
void warnAboutMissingColumns(Graph &graph, ActionItem *writer, const Settings &writerSettings)
{
    const std::vector<ActionKey> keys = actionKeys(QString::fromUtf8(writer->getClassName()));
    QList<QPair<QString, QString>> named; // key, column
    for (const auto &kv : writerSettings) {
        // These two keys name columns whatever type the key table gives them.
        bool columns = kv.first == QLatin1String("splitVar") || kv.first == QLatin1String("testCol");
        for (const ActionKey &k : keys)
            columns = columns || (kv.first == QLatin1String(k.key) && k.type == ActionKey::Columns);
        if (!columns)
            continue;
        // 'Region, ,Date' is split at the commas and trimmed in the same way as the lists that
        // actionElement writes, so the names compared are those the writer gets.
        for (const QString &c : kv.second.split(QLatin1Char(','), Qt::SkipEmptyParts))
            named << qMakePair(kv.first, c.trimmed());
    }
    // Returns before the probe, so that settings without column names cost no reading of the
    // input.
    if (named.isEmpty())
        return;
    QStringList input;
    {
        QuietUI quiet;
        input = probeInputColumnNames(graph, writer, 0);
    }
    if (input.isEmpty())
        return; // nothing came: the run will say why
    for (const auto &kc : named) {
        // The comparison is exact, letter case included: 'orderdate' is reported when the input
        // has 'OrderDate'.
        if (input.contains(kc.second))
            continue;
        warn(QStringLiteral("%1: the column '%2' of %3=%4 is not a column of the input%5; its columns are %6")
                 .arg(QString::fromUtf8(writer->getClassName()), kc.second, kc.first,
                      [&] {
                          for (const auto &kv : writerSettings)
                              if (kv.first == kc.first)
                                  return kv.second;
                          return QString();
                      }(),
                      didYouMean(kc.second, input), input.join(QStringLiteral(", "))));
    }
}
