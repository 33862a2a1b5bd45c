/*
 * Gives actions their shared behaviour: pins, output rows, icons, saving and the expansion of
 * variables in parameters. Rows are pulled through the graph: an action asks it for the next row
 * of an input pin, fills the row kept here for an output pin, then reports that row as ready.
 * Without a graph these calls return null or do nothing. Texts pass through expandWith, and file
 * names then through resolvePath, which puts relative ones under the graph's folder.
 */
#include "tessaril/action_item.h"

#include "tessaril/global_parameters.h"
#include "tessaril/graph.h"

#include "default_icon_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <dlfcn.h>
#include <mutex>

// One output row exists from the start, so pin 0 has its row before addPinOut is called. A node
// without an id gives id 0.
ActionItem::ActionItem(const XMLNode &node, GlobalParameters *globals)
    : m_globals(globals), m_id(xmltoi(node.getAttribute("id"), 0)), m_outRows(1)
{
}

ActionItem::~ActionItem() = default;

UpdateClassWidget *ActionItem::createEditor(QWidget *parent)
{
    Q_UNUSED(parent);
    return nullptr;
}

std::atomic<DefaultIcon> tessarilDefaultIcon{nullptr};

namespace {

// A program that asks for an icon holds pixmaps, so it has Qt Gui loaded,
// but it may not have linked the host's graphical library (a linker drops
// a library whose functions a program does not call): it is loaded from
// beside this library, and sets the hook as it loads.
void loadGraphicalLibrary()
{
    // The address of a function in this library tells dladdr which file the library was loaded
    // from, and so which folder to look in.
    Dl_info self;
    if (!::dladdr(reinterpret_cast<void *>(&loadGraphicalLibrary), &self) || !self.dli_fname)
        return;
    const QString folder = QFileInfo(QFile::decodeName(self.dli_fname)).absolutePath();
    ::dlopen(QFile::encodeName(folder + QStringLiteral("/libTessarilGui.so")).constData(), RTLD_NOW | RTLD_GLOBAL);
}

} // namespace

QPixmap ActionItem::getIcon(int size)
{
    static std::once_flag loaded;
    if (!tessarilDefaultIcon)
        std::call_once(loaded, loadGraphicalLibrary);
    // Read again after the load, since the library fills the hook while dlopen runs. The load is
    // tried once per process; if the hook is still null, the program ends here.
    const DefaultIcon icon = tessarilDefaultIcon.load();
    if (!icon)
        qFatal("ActionItem::getIcon: the host's graphical library libTessarilGui.so cannot be loaded");
    return icon(size);
}

void ActionItem::addPinIn()
{
    ++m_nbInputPins;
}

void ActionItem::addPinOut()
{
    ++m_nbOutputPins;
    m_outRows.resize(size_t(m_nbOutputPins));
}

void ActionItem::removePinIn()
{
    if (m_nbInputPins > 0)
        --m_nbInputPins;
}

void ActionItem::removePinOut()
{
    // One output pin remains, whatever the number of calls. m_outRows keeps its length, so the
    // removed pin's row is still there.
    if (m_nbOutputPins > 1)
        --m_nbOutputPins;
}

QStringList ActionItem::getFileTypes() const
{
    return {};
}

QStringList ActionItem::getTags() const
{
    return {};
}

QStringList ActionItem::getAlternativeNames() const
{
    return {};
}

// The copy goes through XML text, so it holds just what saveParameters writes. That text must
// contain an element named getClassName(), or createFromXML receives an empty node. The copy
// shares this action's globals and is not attached to a graph here.
ActionItem *ActionItem::clone()
{
    QString text;
    QTextStream out(&text);
    saveParameters(out);
    out.flush();
    return createFromXML(XMLNode::parseString(text.toUtf8(), getClassName()), m_globals);
}

bool ActionItem::init()
{
    return false;
}

bool ActionItem::close()
{
    return false;
}

OneRow *ActionItem::getNextRowFromInPin(int pin)
{
    return m_graph ? m_graph->nextRow(this, pin) : nullptr;
}

const OneRow *ActionItem::getColumnsOfInPin(int pin)
{
    return m_graph ? m_graph->declaredColumns(this, pin) : nullptr;
}

void ActionItem::countMissingValues(qint64 count)
{
    if (m_graph && count > 0)
        m_graph->countMissingValues(this, count);
}

OneRow *ActionItem::getOutputRowForOutputPin(int pin)
{
    if (pin < 0)
        return nullptr;
    // A pin without a row extends the list: pin 2 on a list of one row makes it three long. The
    // pin count does not change.
    if (size_t(pin) >= m_outRows.size())
        m_outRows.resize(size_t(pin) + 1);
    return &m_outRows[size_t(pin)];
}

void ActionItem::setRowReadyForOutput(int pin)
{
    if (m_graph)
        m_graph->rowReady(this, pin);
}

QString ActionItem::expandString(const QString &text) const
{
    return expandWith(text, nullptr);
}

QString ActionItem::expandFile(const QString &name) const
{
    return resolvePath(expandWith(name, nullptr));
}

QString ActionItem::expandOutputFile(const QString &name, const QString &splitValue) const
{
    // Writers expand table names this way too: only a text that is written
    // like a file name (with a folder or a suffix) is taken relative to the
    // graph's folder.
    const QString expanded = expandWith(name, &splitValue);
    // The test looks at the name before expansion: "%T%" is not file-like even when T holds "a/b",
    // so that value comes back unresolved.
    const bool fileLike = name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
                          name.contains(QLatin1Char('.'));
    return fileLike ? resolvePath(expanded) : expanded;
}

namespace {

// An expression: double-quoted literals ("" stands for one quote) and
// variable names, joined by "+". Unknown names give an empty text.
QString evaluateExpression(const QString &expr, const QHash<QString, QString> &vars, const QString *splitValue)
{
    // With Year = 2020, the expression "out_" + Year + ".csv" gives out_2020.csv. Spaces and plus
    // signs are skipped alike, so two parts with just a space between them are joined too.
    QString out;
    qsizetype i = 0;
    const qsizetype n = expr.size();
    while (i < n) {
        while (i < n && (expr[i].isSpace() || expr[i] == QLatin1Char('+')))
            ++i;
        if (i >= n)
            break;
        if (expr[i] == QLatin1Char('"')) {
            ++i;
            // Inside quotes, "a""b" gives a"b: the doubled quote adds one and the scan goes on. A
            // literal that is never closed runs to the end of the expression.
            while (i < n) {
                if (expr[i] == QLatin1Char('"')) {
                    if (i + 1 < n && expr[i + 1] == QLatin1Char('"')) {
                        out += QLatin1Char('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                out += expr[i++];
            }
        } else {
            const qsizetype start = i;
            while (i < n && !expr[i].isSpace() && expr[i] != QLatin1Char('+') && expr[i] != QLatin1Char('"'))
                ++i;
            const QString name = expr.mid(start, i - start);
            if (splitValue && name == QLatin1String("SplitVal"))
                out += *splitValue;
            else
                out += vars.value(name);
        }
    }
    return out;
}

} // namespace

QString ActionItem::expandWith(const QString &text, const QString *splitValue) const
{
    QHash<QString, QString> vars;
    if (m_globals)
        vars = m_globals->variables();
    // Replaces a run variable of the same name, in this local copy alone.
    if (splitValue)
        vars.insert(QStringLiteral("SplitVal"), *splitValue);

    // A leading ">" selects the expression form, in which percent signs have no special meaning.
    if (text.startsWith(QLatin1Char('>')))
        return evaluateExpression(text.mid(1), vars, splitValue);

    if (!text.contains(QLatin1Char('%')) || vars.isEmpty())
        return text;
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        if (text[i] == QLatin1Char('%')) {
            const qsizetype end = text.indexOf(QLatin1Char('%'), i + 1);
            // Without a closing percent sign end is -1, and the sign is copied as it stands. An
            // unknown name also copies one sign and moves on by one character, so the next sign
            // can open a name: with X = 5, "50% of %X%" first tries " of ", then finds X and gives
            // "50% of 5".
            if (end > i) {
                const QString name = text.mid(i + 1, end - i - 1);
                auto it = vars.constFind(name);
                if (it != vars.constEnd()) {
                    out += *it;
                    i = end + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

QString ActionItem::resolvePath(const QString &name) const
{
    if (name.isEmpty() || name == QLatin1String("-"))
        return name;
    // Names with a scheme ("hdfs:...") are not files of this machine.
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    // The pattern needs at least two characters before the colon, so a single letter as in "C:"
    // does not count as a scheme.
    if (scheme.match(name).hasMatch() || QFileInfo(name).isAbsolute())
        return name;
    if (!m_globals || m_globals->graphDir().isEmpty())
        return name;
    return m_globals->graphDir() + QLatin1Char('/') + name;
}

// Writes an element's start tag without its closing bracket, so the caller can add attributes and
// must close it. The version has two decimals: 1.5 is saved as 1.50.
void ActionItem::saveAI(QTextStream &out, const char *elementName, double version)
{
    out << '<' << elementName << " id='" << m_id << "' version='" << QString::number(version, 'f', 2) << '\'';
}
