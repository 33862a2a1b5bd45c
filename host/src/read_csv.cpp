#include "read_csv.h"

#include "host_action_support.h"

#include "tessaril/text_cell.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr size_t chunkSize = 1 << 20;
constexpr size_t inferenceRows = 1000;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isWholeNumber(std::string_view s)
{
    if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0'))
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (!isDigit(c))
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    return v <= 2147483647u;
}

// Plain decimal notation only, without leading zeros: "007" stays a text.
bool isNumber(std::string_view s)
{
    size_t i = 0;
    const size_t n = s.size();
    if (i < n && s[i] == '-')
        ++i;
    if (i >= n || !isDigit(s[i]))
        return false;
    if (s[i] == '0' && i + 1 < n && isDigit(s[i + 1]))
        return false;
    while (i < n && isDigit(s[i]))
        ++i;
    if (i < n && s[i] == '.') {
        ++i;
        if (i >= n || !isDigit(s[i]))
            return false;
        while (i < n && isDigit(s[i]))
            ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (i >= n || !isDigit(s[i]))
            return false;
        while (i < n && isDigit(s[i]))
            ++i;
    }
    return i == n;
}

// A number written as a plain integer whose value a double cannot hold
// exactly (beyond 2^53 most cannot): its digits would change on the way.
bool isInexactInteger(std::string_view s)
{
    const size_t digits = s.size() - (!s.empty() && s[0] == '-');
    if (digits <= 15 || s.find_first_of(".eE") != std::string_view::npos)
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

bool isMissing(const ActionReadCSV::Field &f)
{
    return f.length == 0 && !f.quoted;
}

char *missingTextCell()
{
    return reinterpret_cast<char *>(const_cast<unsigned char *>(cells::missingText));
}

char *missingNumberCell()
{
    return reinterpret_cast<char *>(const_cast<unsigned char *>(cells::missingNumber));
}

// The first delimiter or line break byte from p on, or end.
inline const char *findSpecial(const char *p, const char *end, char delim, const bool *special)
{
    // Eight bytes at a time: a byte equal to one of the three shows as a
    // zero byte after the XOR, and the lowest flagged byte is exact.
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    const uint64_t d = ones * static_cast<unsigned char>(delim);
    const uint64_t cr = ones * uint64_t('\r');
    const uint64_t lf = ones * uint64_t('\n');
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t a = w ^ d, b = w ^ cr, c = w ^ lf;
        const uint64_t m = ((a - ones) & ~a) | ((b - ones) & ~b) | ((c - ones) & ~c);
        if (m & highs)
            return p + (__builtin_ctzll(m & highs) >> 3);
        p += 8;
    }
    while (p < end && !special[static_cast<unsigned char>(*p)])
        ++p;
    return p;
}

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
    std::fill(std::begin(m_special), std::end(m_special), false);
    m_special[static_cast<unsigned char>(m_delim)] = true;
    m_special[static_cast<unsigned char>('\r')] = true;
    m_special[static_cast<unsigned char>('\n')] = true;
    m_pending.clear();
    m_pendingPos = 0;
    m_types.clear();
    m_converters.clear();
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
        MainUI::instance()->addLog(
            2,
            QStringLiteral("CSV file '%1': %2 values held bytes that are not UTF-8").arg(m_name).arg(m_invalidValues));
        m_invalidValues = 0;
    }
    if (m_gz)
        gzclose(static_cast<gzFile>(m_gz));
    m_gz = nullptr;
    m_file.close();
    m_buf.clear();
    m_buf.shrink_to_fit();
    m_pending.clear();
    m_unescaped.clear();
    m_unescaped.shrink_to_fit();
    m_arena.deepReset();
    return false;
}

bool ActionReadCSV::refill(size_t keep)
{
    if (m_eof)
        return false;
    // The record being scanned moves to the front; a record larger than the
    // whole buffer makes it grow.
    const size_t kept = m_end - keep;
    if (keep > 0 && kept > 0)
        std::memmove(m_buf.data(), m_buf.data() + keep, kept);
    m_pos -= std::min(m_pos, keep);
    m_end = kept;
    if (m_buf.size() < chunkSize)
        m_buf.resize(chunkSize);
    else if (kept > m_buf.size() / 2)
        m_buf.resize(m_buf.size() * 2);
    char *into = m_buf.data() + m_end;
    const size_t room = m_buf.size() - m_end;
    const qint64 got = m_gz ? qint64(gzread(static_cast<gzFile>(m_gz), into, unsigned(std::min<size_t>(room, 1u << 30))))
                            : m_file.read(into, qint64(room));
    if (got <= 0) {
        m_eof = true;
        int gzCode = Z_OK;
        const char *gzWhy = m_gz ? gzerror(static_cast<gzFile>(m_gz), &gzCode) : nullptr;
        if (got < 0)
            m_parseError = QStringLiteral("cannot read '%1': %2").arg(m_name, gzWhy ? QString::fromUtf8(gzWhy) : m_file.errorString());
        return false;
    }
    m_end += size_t(got);
    return true;
}

bool ActionReadCSV::nextRecord()
{
    m_fieldCount = 0;
    // Blank lines between records carry nothing.
    for (;;) {
        if (m_pos == m_end) {
            if (!refill(m_pos))
                return false;
            continue;
        }
        const char c = m_buf[m_pos];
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
        // The record from m_pos on; when it runs past the bytes read, more
        // are read and the scan starts again from the record's start.
        const char *const base = m_buf.data() + m_pos;
        const char *const end = m_buf.data() + m_end;
        const char *p = base;
        qint64 line = m_recordLine;
        bool more = false;
        size_t fields = 0;
        for (;;) {
            // Kept in locals and stored whole: stores to a Field's members
            // and a reload of the Field stall the loop.
            uint32_t begin = uint32_t(p - base);
            uint32_t length;
            bool quoted = false;
            bool escaped = false;
            if (p < end && *p == '"') {
                quoted = true;
                ++p;
                begin = uint32_t(p - base);
                const char *q;
                for (;;) {
                    q = static_cast<const char *>(std::memchr(p, '"', size_t(end - p)));
                    if (!q || q + 1 == end) {
                        if (m_eof && !q) {
                            m_parseError = QStringLiteral("line %1: a quoted field is not closed").arg(m_recordLine);
                            return false;
                        }
                        if (!m_eof) {
                            more = true;
                            break;
                        }
                    }
                    line += std::count(p, q, '\n');
                    if (q + 1 < end && q[1] == '"') {
                        escaped = true;
                        p = q + 2;
                        continue;
                    }
                    break;
                }
                if (more)
                    break;
                length = uint32_t(q - base) - begin;
                p = q + 1;
                if (p < end && !m_special[static_cast<unsigned char>(*p)]) {
                    m_parseError = QStringLiteral("line %1: unexpected character after a closing quote").arg(line);
                    return false;
                }
            } else {
                p = findSpecial(p, end, m_delim, m_special);
                if (p == end && !m_eof) {
                    more = true;
                    break;
                }
                length = uint32_t(p - base) - begin;
            }
            if (fields == m_fields.size())
                m_fields.resize(fields * 2 + 8);
            Field &f = m_fields[fields++];
            f.begin = begin;
            f.length = length;
            f.quoted = quoted;
            f.escaped = escaped;
            if (p == end)
                break; // the last record, without a line break
            if (*p == m_delim) {
                ++p;
                continue;
            }
            if (*p == '\r') {
                if (p + 1 == end && !m_eof) {
                    more = true;
                    break;
                }
                ++p;
                if (p < end && *p == '\n')
                    ++p;
            } else {
                ++p;
            }
            ++line;
            break;
        }
        if (more) {
            if (m_end - m_pos >= size_t(UINT32_MAX)) {
                m_parseError = QStringLiteral("line %1: a record of more than 4 GiB").arg(m_recordLine);
                return false;
            }
            if (!refill(m_pos) && !m_parseError.isEmpty())
                return false;
            continue;
        }
        m_record = base;
        m_fieldCount = fields;
        m_line = line;
        m_pos = size_t(p - m_buf.data());
        return true;
    }
}

std::string_view ActionReadCSV::fieldBytes(const char *record, const Field &f)
{
    const char *b = record + f.begin;
    if (!f.escaped)
        return std::string_view(b, f.length);
    m_unescaped.clear();
    for (uint32_t i = 0; i < f.length; ++i) {
        m_unescaped += b[i];
        if (b[i] == '"')
            ++i; // the second of a doubled quote
    }
    return m_unescaped;
}

bool ActionReadCSV::setUp()
{
    m_name = expandFile(params.fileName);
    m_file.setFileName(m_name);
    const bool opened = m_name == QLatin1String("-") ? m_file.open(stdin, QIODevice::ReadOnly | QIODevice::Unbuffered)
                                                     : m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (!opened)
        return failHostAction(this, QStringLiteral("Cannot open CSV file '%1': %2").arg(m_name, m_file.errorString()));
    if (m_name.endsWith(QLatin1String(".gz"), Qt::CaseInsensitive)) {
        const int fd = ::dup(m_file.handle());
        m_gz = fd < 0 ? nullptr : gzdopen(fd, "rb");
        if (!m_gz) {
            if (fd >= 0)
                ::close(fd);
            return failHostAction(this, QStringLiteral("Cannot open CSV file '%1': %2").arg(m_name, QString::fromLocal8Bit(std::strerror(errno))));
        }
        gzbuffer(static_cast<gzFile>(m_gz), 1 << 18);
    }
    if (refill(0) && m_end >= 3 && std::memcmp(m_buf.data(), "\xEF\xBB\xBF", 3) == 0)
        m_pos = 3;

    QStringList names;
    const bool any = nextRecord();
    if (!m_parseError.isEmpty())
        return failHostAction(this, QStringLiteral("CSV file '%1': %2").arg(m_name, m_parseError));
    if (!any)
        return true; // an empty file has no columns and no rows
    auto keep = [this]() {
        const Field &last = m_fields[m_fieldCount - 1];
        const size_t size = last.begin + last.length + (last.quoted ? 1 : 0);
        m_pending.push_back(Pending{std::string(m_record, size),
                                    std::vector<Field>(m_fields.begin(), m_fields.begin() + m_fieldCount),
                                    m_recordLine});
    };
    if (params.header) {
        for (size_t i = 0; i < m_fieldCount; ++i) {
            const std::string_view b = fieldBytes(m_record, m_fields[i]);
            names << QString::fromUtf8(b.data(), qsizetype(b.size()));
        }
    } else {
        for (size_t i = 0; i < m_fieldCount; ++i)
            names << QStringLiteral("C%1").arg(i + 1);
        keep();
    }
    const size_t ncols = size_t(names.size());

    if (!params.types.isEmpty()) {
        const QStringList t = params.types.split(QLatin1Char(','));
        if (size_t(t.size()) != ncols)
            return failHostAction(this, QStringLiteral("CSV file '%1': %2 column types given for %3 columns")
                                            .arg(m_name)
                                            .arg(t.size())
                                            .arg(ncols));
        for (const QString &s : t) {
            const int type = typeFromName(s);
            if (type < 0)
                return failHostAction(this,
                                      QStringLiteral("readCSV: unknown column type '%1' (int, float or text)").arg(s));
            m_types.push_back(type);
        }
        m_inferred = false;
    } else {
        m_inferred = true;
        while (m_pending.size() < inferenceRows && nextRecord())
            keep();
        if (!m_parseError.isEmpty())
            return failHostAction(this, QStringLiteral("CSV file '%1': %2").arg(m_name, m_parseError));
        std::vector<bool> allInt(ncols, true), allNum(ncols, true), any(ncols, false), inexact(ncols, false);
        for (const Pending &r : m_pending) {
            for (size_t c = 0; c < ncols && c < r.fields.size(); ++c) {
                const Field &f = r.fields[c];
                if (isMissing(f))
                    continue;
                any[c] = true;
                const std::string_view b = fieldBytes(r.bytes.data(), f);
                if (!isWholeNumber(b))
                    allInt[c] = false;
                if (!isNumber(b))
                    allNum[c] = false;
                else if (isInexactInteger(b))
                    inexact[c] = true;
            }
        }
        for (size_t c = 0; c < ncols; ++c)
            m_types.push_back(!any[c]                    ? MetaTypeText
                              : allInt[c]                ? MetaTypeInteger
                              : allNum[c] && !inexact[c] ? MetaTypeFloat
                                                         : MetaTypeText);
    }
    m_numberBytes = 0;
    m_textColumns.clear();
    for (size_t c = 0; c < m_types.size(); ++c) {
        if (m_types[c] == MetaTypeText)
            m_textColumns.push_back(c);
        else
            m_numberBytes += m_types[c] == MetaTypeInteger ? 4 : 8;
    }
    for (int type : m_types)
        m_converters.push_back(type == MetaTypeInteger ? &ActionReadCSV::convertInteger
                               : type == MetaTypeFloat ? &ActionReadCSV::convertFloat
                                                       : &ActionReadCSV::convertText);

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
        const Pending &r = m_pending[m_pendingPos++];
        const bool done = emitRecord(r.bytes.data(), r.fields.data(), r.fields.size(), r.line);
        if (m_pendingPos == m_pending.size()) {
            m_pending.clear();
            m_pending.shrink_to_fit();
            m_pendingPos = 0;
        }
        return done;
    }
    if (!nextRecord()) {
        if (!m_parseError.isEmpty())
            return failHostAction(this, QStringLiteral("CSV file '%1': %2").arg(m_name, m_parseError));
        return true;
    }
    return emitRecord(m_record, m_fields.data(), m_fieldCount, m_recordLine);
}

bool ActionReadCSV::emitRecord(const char *record, const Field *fields, size_t count, qint64 line)
{
    OneRow *row = getOutputRowForOutputPin(0);
    const size_t ncols = m_types.size();
    if (count != ncols)
        return failHostAction(this, QStringLiteral("CSV file '%1': line %2 has %3 fields, expected %4")
                                        .arg(m_name)
                                        .arg(line)
                                        .arg(count)
                                        .arg(ncols));
    // One piece of the arena for the whole row: the numbers' fixed room and
    // at most one code unit per byte of each text.
    size_t bytes = m_numberBytes;
    for (size_t c : m_textColumns)
        bytes += 4 + 2 * size_t(fields[c].length);
    m_arena.reset();
    m_slot = m_arena.alloc(bytes);
    m_currentLine = line;
    char **cells = row->getAllColForWrite();
    for (size_t c = 0; c < ncols; ++c) {
        if (!(this->*m_converters[c])(c, record, fields[c], &cells[c]))
            return true;
    }
    ++m_rowNumber;
    setRowReadyForOutput(0);
    return false;
}

bool ActionReadCSV::convertText(size_t column, const char *record, const Field &f, char **cell)
{
    if (isMissing(f)) {
        *cell = missingTextCell();
        return true;
    }
    const std::string_view b = fieldBytes(record, f);
    // The prefix goes in front of the units.
    char *room = m_slot;
    m_slot += 4 + 2 * size_t(f.length);
    size_t invalid = 0;
    const size_t n = cells::utf8ToUtf16(b.data(), b.size(), reinterpret_cast<char16_t *>(room + 4), invalid);
    // The length prefix cannot count more: the text would come out cut.
    if (n > cells::maxTextUnits) {
        failHostAction(this, QStringLiteral("CSV file '%1': line %2, column '%3': the text on row %4 is longer than a "
                                            "cell can hold (%5 characters)")
                                 .arg(m_name)
                                 .arg(m_currentLine)
                                 .arg(getOutputRowForOutputPin(0)->colName(int(column)))
                                 .arg(m_rowNumber + 1)
                                 .arg(cells::maxTextUnits));
        return false;
    }
    *cell = cells::writePrefixBefore(room + 4, uint32_t(n) + 1);
    if (invalid)
        noteInvalidUtf8(column);
    return true;
}

bool ActionReadCSV::convertInteger(size_t column, const char *record, const Field &f, char **cell)
{
    if (isMissing(f)) {
        *cell = missingNumberCell();
        return true;
    }
    const std::string_view b = fieldBytes(record, f);
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
    if (ec != std::errc() || p != b.data() + b.size() || v > 2147483647u) {
        // The host's integer cells are unsigned 32-bit values whose two top
        // values mark missing ones, and the writers read them as unsigned:
        // a negative or larger number needs a float or text column.
        failHostAction(this, QStringLiteral("CSV file '%1': line %2, column '%3': '%4' is not a whole "
                                            "number from 0 to 2147483647, which is what an integer column "
                                            "holds (its cells are unsigned); declare the column 'float' "
                                            "(exact up to 2^53) or 'text' with the types parameter")
                                 .arg(m_name)
                                 .arg(m_currentLine)
                                 .arg(getOutputRowForOutputPin(0)->colName(int(column)),
                                      QString::fromUtf8(b.data(), qsizetype(b.size()))));
        return false;
    }
    *cell = m_slot;
    m_slot += 4;
    std::memcpy(*cell, &v, 4);
    return true;
}

bool ActionReadCSV::convertFloat(size_t column, const char *record, const Field &f, char **cell)
{
    if (isMissing(f)) {
        *cell = missingNumberCell();
        return true;
    }
    const std::string_view b = fieldBytes(record, f);
    double v = 0;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
    if (ec != std::errc() || p != b.data() + b.size()) {
        failHostAction(this, QStringLiteral("CSV file '%1': line %2, column '%3': '%4' is not a number "
                                            "(declare the column's type with the types parameter)")
                                 .arg(m_name)
                                 .arg(m_currentLine)
                                 .arg(getOutputRowForOutputPin(0)->colName(int(column)),
                                      QString::fromUtf8(b.data(), qsizetype(b.size()))));
        return false;
    }
    if (m_inferred && b.size() > 15 && isInexactInteger(b)) {
        failHostAction(this, QStringLiteral("CSV file '%1': line %2, column '%3': the integer '%4' does "
                                            "not fit a double exactly (declare the column's type with "
                                            "the types parameter)")
                                 .arg(m_name)
                                 .arg(m_currentLine)
                                 .arg(getOutputRowForOutputPin(0)->colName(int(column)),
                                      QString::fromUtf8(b.data(), qsizetype(b.size()))));
        return false;
    }
    *cell = m_slot;
    m_slot += 8;
    std::memcpy(*cell, &v, 8);
    return true;
}

void ActionReadCSV::noteInvalidUtf8(size_t column)
{
    if (m_invalidWarned.size() <= column)
        m_invalidWarned.resize(column + 1, false);
    ++m_invalidValues;
    if (m_invalidWarned[column])
        return;
    m_invalidWarned[column] = true;
    MainUI::instance()->addLog(2, QStringLiteral("CSV file '%1': column '%2' holds bytes that are not UTF-8, first on "
                                                 "row %3; each such byte is read as U+FFFD")
                                      .arg(m_name, getOutputRowForOutputPin(0)->colName(int(column)))
                                      .arg(m_rowNumber + 1));
    m_warningFlag = true;
}
