#include "read_csv.h"

#include "host_action_support.h"

#include "tessaril/text_cell.h"

#include <charconv>
#include <string_view>
#include <cstring>

namespace {

constexpr size_t chunkSize = 1 << 20;
constexpr size_t inferenceRows = 1000;

bool isWholeNumber(const std::string &s)
{
    if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0'))
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    return v <= 2147483647u;
}

// Plain decimal notation only, without leading zeros: "007" stays a text.
bool isNumber(const std::string &s)
{
    size_t i = 0;
    const size_t n = s.size();
    if (i < n && s[i] == '-')
        ++i;
    if (i >= n || s[i] < '0' || s[i] > '9')
        return false;
    if (s[i] == '0' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9')
        return false;
    while (i < n && s[i] >= '0' && s[i] <= '9')
        ++i;
    if (i < n && s[i] == '.') {
        ++i;
        if (i >= n || s[i] < '0' || s[i] > '9')
            return false;
        while (i < n && s[i] >= '0' && s[i] <= '9')
            ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (i >= n || s[i] < '0' || s[i] > '9')
            return false;
        while (i < n && s[i] >= '0' && s[i] <= '9')
            ++i;
    }
    return i == n;
}

// A number written as a plain integer whose value a double cannot hold
// exactly (beyond 2^53 most cannot): its digits would change on the way.
bool isInexactInteger(const std::string &s)
{
    const size_t digits = s.size() - (!s.empty() && s[0] == '-');
    if (digits <= 15 || s.find_first_of(".eE") != std::string::npos)
        return false;
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    char text[400];
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 0);
    return std::string_view(text, size_t(r.ptr - text)) != s;
}

int typeFromName(const QString &t)
{
    const QString s = t.trimmed().toLower();
    if (s == QLatin1String("int") || s == QLatin1String("integer"))
        return MetaTypeInteger;
    if (s == QLatin1String("float") || s == QLatin1String("double"))
        return MetaTypeFloat;
    if (s == QLatin1String("text") || s == QLatin1String("string"))
        return MetaTypeText;
    return -1;
}

// Decodes UTF-8 straight into a text cell in the arena; invalid counts the
// bytes that became U+FFFD.
char *writeTextCell(RowBuffer &arena, const char *bytes, size_t count, size_t &invalid)
{
    // At most one code unit per byte; the prefix goes in front of the units.
    char *room = arena.alloc(4 + 2 * count);
    char16_t *units = reinterpret_cast<char16_t *>(room + 4);
    const size_t n = cells::utf8ToUtf16(bytes, count, units, invalid);
    return cells::writePrefixBefore(room + 4, uint32_t(n) + 1);
}

const char *const missingText = reinterpret_cast<const char *>(cells::missingText);
const unsigned char *const missingNumber = cells::missingNumber;

} // namespace

ActionReadCSV::ActionReadCSV(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 1;
    m_nbInputPins = 0;
    params.fileName = QString::fromUtf8(xmltoa(node.getAttribute("fileName")));
    params.delimiter = QString::fromUtf8(xmltoa(node.getAttribute("delimiter"), ","));
    params.header = xmltob(node.getAttribute("header"), true);
    params.types = QString::fromUtf8(xmltoa(node.getAttribute("types")));
    params.sortedOn = QString::fromUtf8(xmltoa(node.getAttribute("sortedOn")));
}

ActionItem *ActionReadCSV::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionReadCSV(node, globals);
}

void ActionReadCSV::saveParameters(QTextStream &out)
{
    saveAI(out, "readCSV", 1.0);
    if (m_globals)
        params.fileName = m_globals->contractFile(params.fileName);
    out << " fileName='" << ToXMLStringTool::toXML(params.fileName) << '\'';
    if (params.delimiter != QLatin1String(","))
        out << " delimiter='" << ToXMLStringTool::toXML(params.delimiter) << '\'';
    if (!params.header)
        out << " header='0'";
    if (!params.types.isEmpty())
        out << " types='" << ToXMLStringTool::toXML(params.types) << '\'';
    if (!params.sortedOn.isEmpty())
        out << " sortedOn='" << ToXMLStringTool::toXML(params.sortedOn) << '\'';
    out << "/>\n";
}

void ActionReadCSV::setRunRoutine()
{
    installRunRoutine(&ActionReadCSV::setUp);
}

bool ActionReadCSV::init()
{
    if (params.fileName.isEmpty())
        return failHostAction(this, QStringLiteral("readCSV: no file name"));
    ActionItem::init();
    if (!csvDelimiter(params.delimiter, &m_delim))
        return failOnDelimiter(this, params.delimiter);
    m_pending.clear();
    m_pendingLines.clear();
    m_pendingPos = 0;
    m_types.clear();
    m_pos = m_end = 0;
    m_eof = false;
    m_line = 1;
    m_parseError.clear();
    m_rowNumber = 0;
    m_invalidValues = 0;
    m_invalidWarned.clear();
    return false;
}

bool ActionReadCSV::close()
{
    ActionItem::close();
    if (m_invalidValues) {
        MainUI::instance()->addLog(2, QStringLiteral("CSV file '%1': %2 values held bytes that are not UTF-8")
                                          .arg(m_name)
                                          .arg(m_invalidValues));
        m_invalidValues = 0;
    }
    m_file.close();
    m_buf.clear();
    m_buf.shrink_to_fit();
    m_pending.clear();
    m_arena.deepReset();
    return false;
}

bool ActionReadCSV::fillBuffer()
{
    if (m_eof)
        return false;
    if (m_buf.size() < chunkSize)
        m_buf.resize(chunkSize);
    const qint64 got = m_file.read(m_buf.data(), qint64(m_buf.size()));
    if (got <= 0) {
        m_eof = true;
        if (got < 0)
            m_parseError = QStringLiteral("cannot read '%1': %2").arg(m_name, m_file.errorString());
        m_pos = m_end = 0;
        return false;
    }
    m_pos = 0;
    m_end = size_t(got);
    return true;
}

bool ActionReadCSV::nextRecord(Record &rec)
{
    rec.clear();
    auto peek = [this]() -> int {
        if (m_pos == m_end && !fillBuffer())
            return -1;
        return static_cast<unsigned char>(m_buf[m_pos]);
    };
    // Blank lines between records carry nothing.
    for (;;) {
        const int c = peek();
        if (c == -1)
            return false;
        if (c == '\n') {
            ++m_pos;
            ++m_line;
        } else if (c == '\r') {
            ++m_pos;
        } else {
            break;
        }
    }
    m_recordLine = m_line;
    for (;;) {
        Field f;
        int c = peek();
        if (c == '"') {
            f.quoted = true;
            ++m_pos;
            for (;;) {
                c = peek();
                if (c == -1) {
                    m_parseError = QStringLiteral("line %1: a quoted field is not closed").arg(m_recordLine);
                    return false;
                }
                ++m_pos;
                if (c == '"') {
                    if (peek() == '"') {
                        ++m_pos;
                        f.bytes += '"';
                        continue;
                    }
                    break;
                }
                if (c == '\n')
                    ++m_line;
                f.bytes += char(c);
            }
            c = peek();
            if (c != m_delim && c != '\r' && c != '\n' && c != -1) {
                m_parseError = QStringLiteral("line %1: unexpected character after a closing quote").arg(m_line);
                return false;
            }
        } else {
            while (c != -1 && c != m_delim && c != '\r' && c != '\n') {
                f.bytes += char(c);
                ++m_pos;
                c = peek();
            }
        }
        rec.push_back(std::move(f));
        if (c == m_delim) {
            ++m_pos;
            continue;
        }
        if (c == '\r') {
            ++m_pos;
            if (peek() == '\n')
                ++m_pos;
            ++m_line;
        } else if (c == '\n') {
            ++m_pos;
            ++m_line;
        }
        return true;
    }
}

bool ActionReadCSV::setUp()
{
    m_name = expandFile(params.fileName);
    m_file.setFileName(m_name);
    const bool opened = m_name == QLatin1String("-") ? m_file.open(stdin, QIODevice::ReadOnly)
                                                     : m_file.open(QIODevice::ReadOnly);
    if (!opened)
        return failHostAction(this, QStringLiteral("Cannot open CSV file '%1': %2").arg(m_name, m_file.errorString()));
    if (fillBuffer() && m_end >= 3 && std::memcmp(m_buf.data(), "\xEF\xBB\xBF", 3) == 0)
        m_pos = 3;

    QStringList names;
    Record first;
    const bool any = nextRecord(first);
    if (!m_parseError.isEmpty())
        return failHostAction(this, QStringLiteral("CSV file '%1': %2").arg(m_name, m_parseError));
    if (!any)
        return true; // an empty file has no columns and no rows
    if (params.header) {
        for (const Field &f : first)
            names << QString::fromUtf8(f.bytes.data(), qsizetype(f.bytes.size()));
    } else {
        for (size_t i = 0; i < first.size(); ++i)
            names << QStringLiteral("C%1").arg(i + 1);
        m_pending.push_back(std::move(first));
        m_pendingLines.push_back(m_recordLine);
    }
    const size_t ncols = size_t(names.size());

    if (!params.types.isEmpty()) {
        const QStringList t = params.types.split(QLatin1Char(','));
        if (size_t(t.size()) != ncols)
            return failHostAction(this, QStringLiteral("CSV file '%1': %2 column types given for %3 columns")
                                            .arg(m_name).arg(t.size()).arg(ncols));
        for (const QString &s : t) {
            const int type = typeFromName(s);
            if (type < 0)
                return failHostAction(this, QStringLiteral("readCSV: unknown column type '%1' (int, float or text)").arg(s));
            m_types.push_back(type);
        }
        m_inferred = false;
    } else {
        m_inferred = true;
        while (m_pending.size() < inferenceRows) {
            Record r;
            if (!nextRecord(r))
                break;
            m_pending.push_back(std::move(r));
            m_pendingLines.push_back(m_recordLine);
        }
        if (!m_parseError.isEmpty())
            return failHostAction(this, QStringLiteral("CSV file '%1': %2").arg(m_name, m_parseError));
        std::vector<bool> allInt(ncols, true), allNum(ncols, true), any(ncols, false), inexact(ncols, false);
        for (const Record &r : m_pending) {
            for (size_t c = 0; c < ncols && c < r.size(); ++c) {
                const Field &f = r[c];
                if (f.bytes.empty() && !f.quoted)
                    continue;
                any[c] = true;
                if (!isWholeNumber(f.bytes))
                    allInt[c] = false;
                if (!isNumber(f.bytes))
                    allNum[c] = false;
                else if (isInexactInteger(f.bytes))
                    inexact[c] = true;
            }
        }
        for (size_t c = 0; c < ncols; ++c)
            m_types.push_back(!any[c] ? MetaTypeText
                              : allInt[c] ? MetaTypeInteger
                              : allNum[c] && !inexact[c] ? MetaTypeFloat
                                          : MetaTypeText);
    }

    OneRow *row = getOutputRowForOutputPin(0);
    row->setNumberOfColumns(int(ncols));
    row->setColName(names);
    for (size_t c = 0; c < ncols; ++c)
        row->setMetaType(int(c), MetaInfo(m_types[c], -1));
    QStringList sortKeys;
    for (const QString &k : params.sortedOn.split(QLatin1Char(','), Qt::SkipEmptyParts))
        sortKeys << k.trimmed();
    row->setSortInfos(sortKeys);

    installRunRoutine(&ActionReadCSV::emitRow);
    return emitRow();
}

bool ActionReadCSV::emitRow()
{
    if (m_pendingPos < m_pending.size()) {
        const size_t i = m_pendingPos++;
        const bool done = emitRecord(m_pending[i], m_pendingLines[i]);
        if (m_pendingPos == m_pending.size()) {
            m_pending.clear();
            m_pendingLines.clear();
            m_pendingPos = 0;
        }
        return done;
    }
    if (!nextRecord(m_record)) {
        if (!m_parseError.isEmpty())
            return failHostAction(this, QStringLiteral("CSV file '%1': %2").arg(m_name, m_parseError));
        return true;
    }
    return emitRecord(m_record, m_recordLine);
}

bool ActionReadCSV::emitRecord(const Record &rec, qint64 line)
{
    OneRow *row = getOutputRowForOutputPin(0);
    const size_t ncols = m_types.size();
    if (rec.size() != ncols)
        return failHostAction(this, QStringLiteral("CSV file '%1': line %2 has %3 fields, expected %4")
                                        .arg(m_name).arg(line).arg(rec.size()).arg(ncols));
    m_arena.reset();
    char **cells = row->getAllColForWrite();
    for (size_t c = 0; c < ncols; ++c) {
        const Field &f = rec[c];
        const bool missing = f.bytes.empty() && !f.quoted;
        const int type = m_types[c];
        if (type == MetaTypeText) {
            if (missing) {
                cells[c] = const_cast<char *>(missingText);
                continue;
            }
            size_t invalid = 0;
            cells[c] = writeTextCell(m_arena, f.bytes.data(), f.bytes.size(), invalid);
            if (invalid)
                noteInvalidUtf8(c, row->colName(int(c)));
            continue;
        }
        if (missing) {
            cells[c] = reinterpret_cast<char *>(const_cast<unsigned char *>(missingNumber));
            continue;
        }
        const char *b = f.bytes.data();
        const char *e = b + f.bytes.size();
        if (type == MetaTypeInteger) {
            uint32_t v = 0;
            auto [p, ec] = std::from_chars(b, e, v);
            if (ec != std::errc() || p != e || v > 2147483647u)
                return failHostAction(this, QStringLiteral("CSV file '%1': line %2, column '%3': '%4' is not a whole "
                                                           "number from 0 to 2147483647 (declare the column's type "
                                                           "with the types parameter)")
                                                .arg(m_name).arg(line).arg(row->colName(int(c)),
                                                                           QString::fromUtf8(b, e - b)));
            char *cell = m_arena.alloc(4);
            std::memcpy(cell, &v, 4);
            cells[c] = cell;
        } else {
            double v = 0;
            auto [p, ec] = std::from_chars(b, e, v);
            if (ec != std::errc() || p != e)
                return failHostAction(this, QStringLiteral("CSV file '%1': line %2, column '%3': '%4' is not a number "
                                                           "(declare the column's type with the types parameter)")
                                                .arg(m_name).arg(line).arg(row->colName(int(c)),
                                                                           QString::fromUtf8(b, e - b)));
            if (m_inferred && isInexactInteger(f.bytes))
                return failHostAction(this, QStringLiteral("CSV file '%1': line %2, column '%3': the integer '%4' does "
                                                           "not fit a double exactly (declare the column's type with "
                                                           "the types parameter)")
                                                .arg(m_name).arg(line).arg(row->colName(int(c)),
                                                                           QString::fromUtf8(b, e - b)));
            char *cell = m_arena.alloc(8);
            std::memcpy(cell, &v, 8);
            cells[c] = cell;
        }
    }
    ++m_rowNumber;
    setRowReadyForOutput(0);
    return false;
}

void ActionReadCSV::noteInvalidUtf8(size_t column, const QString &name)
{
    if (m_invalidWarned.size() <= column)
        m_invalidWarned.resize(column + 1, false);
    ++m_invalidValues;
    if (m_invalidWarned[column])
        return;
    m_invalidWarned[column] = true;
    MainUI::instance()->addLog(2, QStringLiteral("CSV file '%1': column '%2' holds bytes that are not UTF-8, first on "
                                                 "row %3; each such byte is read as U+FFFD")
                                      .arg(m_name, name)
                                      .arg(m_rowNumber + 1));
    m_warningFlag = true;
}
