#include "convert_values.h"

#include "tessaril/action_registry.h"
#include "tessaril/graph.h"
#include "tessaril/main_ui.h"
#include "tessaril/xml_node.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

namespace {

// The XML text before a file's first 0 byte (QVX and QVD headers).
QByteArray headerText(const QString &file)
{
    // Only a regular file is read twice: the header of a pipe or FIFO is
    // the reader's alone.
    if (!QFileInfo(file).isFile())
        return QByteArray();
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray text;
    constexpr qint64 limit = 64 << 20;
    while (text.size() < limit) {
        const QByteArray chunk = f.read(1 << 16);
        if (chunk.isEmpty())
            return QByteArray();
        const qsizetype zero = chunk.indexOf('\0');
        if (zero >= 0)
            return text + chunk.left(zero);
        text += chunk;
    }
    return QByteArray();
}

QByteArray childText(const XMLNode &n, const char *name)
{
    return QByteArray(xmltoa(n.getChildNode(name).getText())).trimmed();
}

void addByKind(DatedColumns *columns, const QByteArray &kind, const QString &name)
{
    // The lists a run is given separate names by commas: a name with one
    // cannot be listed, and its values stay as they are read.
    if (name.contains(QLatin1Char(',')))
        return;
    if (kind == "DATE")
        columns->dates << name;
    else if (kind == "TIME")
        columns->times << name;
    else if (kind == "TIMESTAMP")
        columns->timestamps << name;
}

bool given(const ActionSettings &settings, std::initializer_list<const char *> keys)
{
    for (const auto &kv : settings)
        for (const char *k : keys)
            if (kv.first == QLatin1String(k))
                return true;
    return false;
}

void add(ActionSettings *settings, const char *key, const QString &value)
{
    if (!given(*settings, {key}))
        settings->append({QString::fromLatin1(key), value});
}

bool endsWithCI(const QString &s, const char *suffix)
{
    return s.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
}

const QString isoDate = QStringLiteral("yyyy-MM-dd");
const QString isoTimestamp = QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz");
const QString isoTime = QStringLiteral("hh:mm:ss.zzz");

} // namespace

bool qvxDatedColumns(const QString &file, DatedColumns *columns)
{
    const XMLNode root = XMLNode::parseString(headerText(file), "QvxTableHeader");
    if (root.isEmpty())
        return false;
    const XMLNode fields = root.getChildNode("Fields");
    for (int i = 0, n = fields.nChildNode("QvxFieldHeader"); i < n; ++i) {
        const XMLNode f = fields.getChildNode("QvxFieldHeader", i);
        // readQVX gives the ISO texts of number and dual fields only.
        const QByteArray type = childText(f, "Type");
        if (type != "QVX_IEEE_REAL" && type != "QVX_UNSIGNED_INTEGER" && type != "QVX_SIGNED_INTEGER" &&
            type != "QVX_QV_DUAL")
            continue;
        const XMLNode format = f.getChildNode("FieldFormat");
        QByteArray kind = childText(format, "Type").toUpper();
        // As readQVX takes it: a DATE whose pattern shows hours is a timestamp.
        if (kind == "DATE" && childText(format, "Fmt").toLower().contains('h'))
            kind = "TIMESTAMP";
        const QString name = QString::fromUtf8(xmltoa(f.getChildNode("FieldName").getText()));
        if (type == "QVX_QV_DUAL" && kind != "DATE" && kind != "TIME" && kind != "TIMESTAMP" &&
            !name.contains(QLatin1Char(',')))
            columns->duals << name;
        addByKind(columns, kind, name);
    }
    return true;
}

bool qvdDatedColumns(const QString &file, DatedColumns *columns)
{
    const XMLNode root = XMLNode::parseString(headerText(file), "QvdTableHeader");
    if (root.isEmpty())
        return false;
    const XMLNode fields = root.getChildNode("Fields");
    for (int i = 0, n = fields.nChildNode("QvdFieldHeader"); i < n; ++i) {
        const XMLNode f = fields.getChildNode("QvdFieldHeader", i);
        const XMLNode format = f.getChildNode("NumberFormat");
        QByteArray kind = childText(format, "Type").toUpper();
        const QString pattern = QString::fromUtf8(xmltoa(format.getChildNode("Fmt").getText())).trimmed();
        const XMLNode tags = f.getChildNode("Tags");
        QStringList tagTexts;
        for (int t = 0, nt = tags.nChildNode("String"); t < nt; ++t)
            tagTexts << QString::fromUtf8(xmltoa(tags.getChildNode("String", t).getText()));
        // convert runs qvd2qvx with duals kept: a field with a format, and
        // one without that its tags call dates, carries numbers that readQVX
        // gives as ISO texts (the rule of qvd2qvx's field formats).
        if ((kind == "UNKNOWN" || kind.isEmpty()) && pattern.isEmpty())
            kind = tagTexts.contains(QLatin1String("$date"))        ? "DATE"
                   : tagTexts.contains(QLatin1String("$timestamp")) ? "TIMESTAMP"
                                                                     : "";
        else if (kind == "DATE" && pattern.contains(QLatin1Char('h'), Qt::CaseInsensitive))
            kind = "TIMESTAMP";
        addByKind(columns, kind, QString::fromUtf8(xmltoa(f.getChildNode("FieldName").getText())));
    }
    return true;
}

namespace {

// Keeps the lines of a run that only asks a question: its failure is the
// real run's to report.
class QuietUI : public MainUI {
public:
    void addLog(int, const QString &) override {}
    bool displayOutOfDiskSpace(const QString &, qint64, bool) override { return false; }
};

// The fields of one CSV line as writeCSV writes them.
QStringList csvFields(const QString &line)
{
    QStringList out;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar ch = line[i];
        if (quoted) {
            if (ch == QLatin1Char('"') && i + 1 < line.size() && line[i + 1] == QLatin1Char('"'))
                field += line[++i];
            else if (ch == QLatin1Char('"'))
                quoted = false;
            else
                field += ch;
        } else if (ch == QLatin1Char('"')) {
            quoted = true;
        } else if (ch == QLatin1Char(',')) {
            out << field;
            field.clear();
        } else {
            field += ch;
        }
    }
    out << field;
    return out;
}

} // namespace

bool hyperDatedColumns(const ActionRegistry &registry, const QString &file, const QString &schema,
                       const QString &table, DatedColumns *columns)
{
    QTemporaryDir dir;
    if (!dir.isValid())
        return false;
    const QString out = dir.filePath(QStringLiteral("columns.csv"));
    // Every column of the file's tables, with the type numbers of the
    // catalogue: 1082 date, 1083 time, 1114 timestamp, 1184 timestamp with
    // time zone.
    const QString sql = QStringLiteral("SELECT a.atttypid, n.nspname, c.relname, a.attname FROM pg_catalog.pg_attribute a "
                                       "JOIN pg_catalog.pg_class c ON a.attrelid = c.oid JOIN pg_catalog.pg_namespace n ON "
                                       "c.relnamespace = n.oid WHERE a.attnum > 0 AND n.nspname NOT IN ('pg_catalog', "
                                       "'information_schema', 'pg_temp') ORDER BY n.nspname, c.relname, a.attnum");
    const QString xml = QStringLiteral("<graph><ReadHyper id='1' fileName='%1' sql='%2'/><writeCSV id='2' fileName='%3'/>"
                                       "<link from='1:0' to='2:0'/></graph>")
                            .arg(ToXMLStringTool::toXML(file), ToXMLStringTool::toXML(sql), ToXMLStringTool::toXML(out));
    MainUI *ui = MainUI::instance();
    QuietUI quiet;
    MainUI::setInstance(&quiet);
    Graph graph(&registry);
    QString error;
    const bool ok = graph.loadText(xml.toUtf8(), QDir::currentPath(), &error) && graph.run();
    MainUI::setInstance(ui);
    if (!ok)
        return false;
    QFile f(out);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    f.readLine(); // the header line
    struct Column {
        int type;
        QString name;
    };
    QMap<QPair<QString, QString>, QList<Column>> tables;
    while (!f.atEnd()) {
        const QStringList v = csvFields(QString::fromUtf8(f.readLine()).chopped(1));
        if (v.size() == 4)
            tables[{v[1], v[2]}].append({v[0].toInt(), v[3]});
    }
    // The table the reader reads; when the file holds one table only, that
    // one (a reader may take it for the default names).
    auto chosen = tables.constFind({schema, table});
    if (chosen == tables.cend() && tables.size() == 1)
        chosen = tables.cbegin();
    if (chosen == tables.cend())
        return false;
    for (const Column &c : *chosen)
        addByKind(columns,
                  c.type == 1082 ? "DATE" : c.type == 1083 ? "TIME" : c.type == 1114 || c.type == 1184 ? "TIMESTAMP" : "",
                  c.name);
    return true;
}

void addValueSettings(const ActionRegistry &registry, const QString &in, const QString &reader, const QString &writer,
                      ActionSettings *readerSettings, ActionSettings *writerSettings)
{
    const bool toCsv = writer == QLatin1String("writeCSV");
    const bool toHyper = writer == QLatin1String("WriteHyper");
    const bool toQvx = writer == QLatin1String("writeQVX");
    // A table without rows is still a table: its file has its columns.
    if (toQvx || toHyper)
        add(writerSettings, "emptyTable", QStringLiteral("1"));

    const bool fromHyper = reader == QLatin1String("ReadHyper");
    if (fromHyper) {
        // ISO texts with milliseconds, which the other formats read back.
        if (!given(*readerSettings, {"millis"}))
            add(readerSettings, "isoDates", QStringLiteral("1"));
    } else if (reader == QLatin1String("readQVD")) {
        // As readQVX reads what qvd2qvx --keep-duals makes of the file.
        add(readerSettings, "keepDuals", QStringLiteral("1"));
        add(readerSettings, "duals", toCsv ? QStringLiteral("1") : QStringLiteral("3"));
        add(readerSettings, "isoDates", QStringLiteral("1"));
    } else if (reader == QLatin1String("readQVX")) {
        // Duals: the text for CSV, which shows values as texts; into a QVX
        // file from one whose dual fields are known, duals again; elsewhere
        // the number where the field's format is a number's, else the text.
        DatedColumns fields;
        const bool dualsKnown = toQvx && endsWithCI(in, ".qvx") && qvxDatedColumns(in, &fields) &&
                                !given(*readerSettings, {"duals"}) && !given(*writerSettings, {"DualDoubleString", "DualIntString"});
        if (dualsKnown && !fields.duals.isEmpty())
            writerSettings->append({QStringLiteral("DualDoubleString"), fields.duals.join(QLatin1Char(','))});
        add(readerSettings, "duals", toCsv ? QStringLiteral("1") : dualsKnown ? QStringLiteral("0") : QStringLiteral("3"));
        add(readerSettings, "isoDates", QStringLiteral("1"));
    } else {
        return;
    }
    if (!toHyper && !toQvx)
        return;
    // The writer's date columns, unless the user chose them or their forms.
    if (given(*writerSettings, {"Date", "DateTime", "Time", "DateET", "DateTimeET", "TimeET", "dateFormat",
                                "dateTimeFormat", "timeFormat", "dft", "dtft"}))
        return;
    auto setting = [&](const char *key, const QString &def) {
        for (const auto &kv : *readerSettings)
            if (kv.first == QLatin1String(key))
                return kv.second;
        return def;
    };
    DatedColumns dated;
    bool known = false;
    if (fromHyper) {
        // A query of the reader's own reads columns of its own making.
        if (!given(*readerSettings, {"sql"}))
            known = hyperDatedColumns(registry, in, setting("schemaName", QStringLiteral("Extract")),
                                      setting("tableName", QStringLiteral("Extract")), &dated);
    } else {
        known = endsWithCI(in, ".qvx") ? qvxDatedColumns(in, &dated)
                : endsWithCI(in, ".qvd") ? qvdDatedColumns(in, &dated)
                                         : false;
    }
    if (!known)
        return;
    bool iso = false;
    for (const auto &kv : *readerSettings)
        if (kv.first == QLatin1String("isoDates"))
            iso = kv.second == QLatin1String("1");
    if (!iso)
        return;
    if (!dated.dates.isEmpty()) {
        writerSettings->append({QStringLiteral("Date"), dated.dates.join(QLatin1Char(','))});
        add(writerSettings, "dateFormat", isoDate);
    }
    if (!dated.timestamps.isEmpty()) {
        writerSettings->append({QStringLiteral("DateTime"), dated.timestamps.join(QLatin1Char(','))});
        add(writerSettings, "dateTimeFormat", isoTimestamp);
    }
    // Hyper tables made here hold no time columns: times stay texts there.
    if (toQvx && !dated.times.isEmpty()) {
        writerSettings->append({QStringLiteral("Time"), dated.times.join(QLatin1Char(','))});
        add(writerSettings, "timeFormat", isoTime);
    }
}
