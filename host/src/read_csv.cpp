/*
 * Reads a CSV file, plain or gzip-compressed, and puts out one typed row per record. The first run
 * of the action opens the file, settles the encoding, column names and types, and then replaces
 * itself with the routine that emits rows. Bytes flow through a buffer of UTF-8 text, decoded
 * first where the file has another encoding, then through the record scan, and last through one
 * converter per column into cells. Records read to infer the types are kept and emitted first.
 * Large regular UTF-8 files then go to a reader that works on ranges with several threads;
 * otherwise the same buffer feeds one record at a time.
 */
#include "read_csv.h"

#include "csv_range_reader.h"
#include "csv_scan_p.h"
#include "host_action_support.h"

#include "tessaril/run_stop.h"
#include "tessaril/text_cell.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr size_t chunkSize = 1 << 20;
// The number of data records that decide the types when none are given; a later value that does
// not fit its column's type ends the run with an error.
constexpr size_t inferenceRows = 1000;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Accepts just what an inferred integer column can hold: 0 to 2147483647, without sign or leading
// zeros. At most 10 digits get through the first test, so the sum cannot overflow 64 bits;
// "2147483648" passes the digit loop and fails on the last comparison.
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
    // Walks through sign, whole digits, fraction and exponent, and succeeds only if that uses up
    // the whole string. "-0.5" and "1e5" pass; ".5", "1." and "+1" do not, since digits are
    // required before and after the point and a plus sign is taken only in the exponent.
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

// Returns -1 for an unknown name, which the caller has to test before storing the type.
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

char *missingTextCell()
{
    return reinterpret_cast<char *>(const_cast<unsigned char *>(cells::missingText));
}

char *missingNumberCell()
{
    return reinterpret_cast<char *>(const_cast<unsigned char *>(cells::missingNumber));
}

// Windows-1252's 0x80 to 0x9F; the five bytes it leaves undefined stand for
// the C1 controls of the same number, as Latin-1 reads them.
constexpr char16_t windows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Writes one to four bytes and returns the position after them; the caller makes sure that four
// bytes are free. For example, U+20AC becomes E2 82 AC.
inline char *putUtf8(char *out, char32_t c)
{
    if (c < 0x80) {
        *out++ = char(c);
    } else if (c < 0x800) {
        *out++ = char(0xC0 | (c >> 6));
        *out++ = char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = char(0xE0 | (c >> 12));
        *out++ = char(0x80 | ((c >> 6) & 0x3F));
        *out++ = char(0x80 | (c & 0x3F));
    } else {
        *out++ = char(0xF0 | (c >> 18));
        *out++ = char(0x80 | ((c >> 12) & 0x3F));
        *out++ = char(0x80 | ((c >> 6) & 0x3F));
        *out++ = char(0x80 | (c & 0x3F));
    }
    return out;
}

const char *encodingName(ActionReadCSV::Encoding e)
{
    switch (e) {
    case ActionReadCSV::Encoding::Utf8:
        return "UTF-8";
    case ActionReadCSV::Encoding::Latin1:
        return "Latin-1";
    case ActionReadCSV::Encoding::Windows1252:
        return "Windows-1252";
    case ActionReadCSV::Encoding::Utf16LE:
        return "UTF-16LE";
    case ActionReadCSV::Encoding::Utf16BE:
        return "UTF-16BE";
    }
    return "UTF-8";
}

} // namespace

using csvscan::isInexactInteger;
using csvscan::isMissing;

// Tells whether an integer would change on its way through a double, by printing the double back
// in full and comparing the texts. "9007199254740993" comes back as "9007199254740992", so it is
// inexact. Up to 15 digits a double is exact, and anything with a point or exponent is not treated
// as an integer. The text compared must have no leading zeros, or it would differ for that reason
// alone.
bool csvscan::isInexactInteger(std::string_view s)
{
    const size_t digits = s.size() - (!s.empty() && s[0] == '-');
    if (digits <= 15 || s.find_first_of(".eE") != std::string_view::npos)
        return false;
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    // The largest double has 309 digits before the point, so this room is enough for any value
    // with its sign.
    char text[400];
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 0);
    return std::string_view(text, size_t(r.ptr - text)) != s;
}

// Case, hyphens and underscores do not count, so "ISO-8859-1" is looked up as "iso88591". An empty
// name means UTF-8, and "UTF-16" without a byte order means little-endian until a byte-order mark
// says otherwise. On an unknown name *e keeps its value.
bool ActionReadCSV::encodingFromName(const QString &name, Encoding *e)
{
    QString n = name.trimmed().toLower();
    n.remove(QLatin1Char('-'));
    n.remove(QLatin1Char('_'));
    if (n.isEmpty() || n == QLatin1String("utf8"))
        *e = Encoding::Utf8;
    else if (n == QLatin1String("latin1") || n == QLatin1String("iso88591"))
        *e = Encoding::Latin1;
    else if (n == QLatin1String("windows1252") || n == QLatin1String("cp1252"))
        *e = Encoding::Windows1252;
    else if (n == QLatin1String("utf16") || n == QLatin1String("utf16le"))
        *e = Encoding::Utf16LE;
    else if (n == QLatin1String("utf16be"))
        *e = Encoding::Utf16BE;
    else
        return false;
    return true;
}

ActionReadCSV::ActionReadCSV(const XMLNode &node, GlobalParameters *globals) : ActionItem(node, globals)
{
    m_family = 1;
    m_nbInputPins = 0;
    params.fileName = QString::fromUtf8(xmltoa(node.getAttribute("fileName")));
    params.delimiter = QString::fromUtf8(xmltoa(node.getAttribute("delimiter"), ","));
    params.header = xmltob(node.getAttribute("header"), true);
    params.types = QString::fromUtf8(xmltoa(node.getAttribute("types")));
    params.sortedOn = QString::fromUtf8(xmltoa(node.getAttribute("sortedOn")));
    params.encoding = QString::fromUtf8(xmltoa(node.getAttribute("encoding")));
}

ActionReadCSV::~ActionReadCSV() = default;

ActionItem *ActionReadCSV::createFromXML(const XMLNode &node, GlobalParameters *globals)
{
    return new ActionReadCSV(node, globals);
}

// Attributes other than the file name are written only when they differ from what the constructor
// assumes without them, so a default here and its counterpart there have to change together.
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
    if (!params.encoding.isEmpty())
        out << " encoding='" << ToXMLStringTool::toXML(params.encoding) << '\'';
    out << "/>\n";
}

void ActionReadCSV::setRunRoutine()
{
    installRunRoutine(&ActionReadCSV::setUp);
}

// Checks the parameters and puts all reading state back to its start, without opening the file;
// setUp does that on the first run. The types and converters have to be emptied here because setUp
// appends to them.
bool ActionReadCSV::init()
{
    if (params.fileName.isEmpty())
        return failHostAction(this, QStringLiteral("readCSV: no file name"));
    ActionItem::init();
    if (!csvDelimiter(params.delimiter, &m_delim))
        return failOnDelimiter(this, params.delimiter);
    if (!encodingFromName(params.encoding, &m_encoding))
        return failHostAction(this, QStringLiteral("readCSV: unknown encoding '%1' (UTF-8, Latin-1, Windows-1252, "
                                                   "UTF-16, UTF-16LE or UTF-16BE)")
                                        .arg(params.encoding));
    m_raw.clear();
    m_rawPos = 0;
    m_rawEof = false;
    // Marks the bytes that the record scan has to stop at, indexed by unsigned byte value; a plain
    // char could be negative and index before the table.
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
    // The output row may still hold a range of the parallel reader; it lets go before the reader
    // itself is destroyed.
    getOutputRowForOutputPin(0)->setCellOwner(nullptr);
    // The range reader was given the descriptor of m_file, so it has to be gone before the file is
    // closed below.
    m_ranges.reset();
    if (m_invalidValues) {
        MainUI::instance()->addLog(
            2,
            QStringLiteral("CSV file '%1': %2 values held bytes that are not UTF-8; the encoding key reads "
                           "another encoding, such as encoding=Latin-1")
                .arg(m_name)
                .arg(m_invalidValues));
        m_invalidValues = 0;
    }
    // This closes the duplicate descriptor made in setUp; m_file closes its own.
    if (m_gz)
        gzclose(static_cast<gzFile>(m_gz));
    m_gz = nullptr;
    m_file.close();
    m_buf.clear();
    m_buf.shrink_to_fit();
    m_raw.clear();
    m_raw.shrink_to_fit();
    m_pending.clear();
    m_unescaped.clear();
    m_unescaped.shrink_to_fit();
    m_arena.deepReset();
    return false;
}

// Reads more bytes behind those from offset keep on, which move to the front of the buffer. With
// m_pos = keep = 900 and m_end = 1000, the last 100 bytes move to 0, m_pos becomes 0 and new bytes
// go in from 100. Returns false at the end of the input and on a read error alike; only the error
// sets m_parseError. Pointers into m_buf are void after the call.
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
    // The buffer doubles once the kept part fills more than half of it: 600 KiB kept in a 1 MiB
    // buffer gives 2 MiB. So at least half of the buffer is free for each read, and a long record
    // is not read in ever smaller pieces.
    if (m_buf.size() < chunkSize)
        m_buf.resize(chunkSize);
    else if (kept > m_buf.size() / 2)
        m_buf.resize(m_buf.size() * 2);
    char *into = m_buf.data() + m_end;
    const size_t room = m_buf.size() - m_end;
    const qint64 got = m_encoding == Encoding::Utf8 ? readRaw(into, room) : readDecoded(into, room);
    // Saved at once, because the calls below may change errno before the message is made.
    const int readErr = errno;
    if (got <= 0) {
        // Set on an error too, so that later calls return at once and do not read again.
        m_eof = true;
        int gzCode = Z_OK;
        const char *gzWhy = m_gz ? gzerror(static_cast<gzFile>(m_gz), &gzCode) : nullptr;
        if (got < 0)
            m_parseError = QStringLiteral("cannot read '%1': %2").arg(m_name, gzWhy ? QString::fromUtf8(gzWhy) : readError(readErr));
        return false;
    }
    m_end += size_t(got);
    return true;
}

// A pipe is read directly (see readRaw): its errors are in errno alone.
QString ActionReadCSV::readError(int err) const
{
    return m_file.error() != QFileDevice::NoError ? m_file.errorString() : QString::fromLocal8Bit(std::strerror(err));
}

// Returns the number of bytes read, 0 at the end and a negative number on an error, and may give
// less than the room asked for. Both refill and readDecoded take 0 as the end of the input, so a
// short wait for data must not be reported as 0.
qint64 ActionReadCSV::readRaw(char *into, size_t room)
{
    // gzread takes an unsigned length and returns an int, so a request is held to 1 GiB to fit
    // both.
    if (m_gz)
        return qint64(gzread(static_cast<gzFile>(m_gz), into, unsigned(std::min<size_t>(room, 1u << 30))));
    // A pipe's or FIFO's writer may send nothing for ever: the wait ends
    // with the run, as a signal or a failure elsewhere ends it.
    // Read directly, as what has come so far, where the file's own read
    // would wait until the whole room is filled.
    struct stat st;
    const int fd = m_file.handle();
    if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        return m_file.read(into, qint64(room));
    for (;;) {
        // A wait that ends without data is passed on as a failed read, which stops the record
        // loop.
        if (!runstop::waitReadable(fd))
            return -1;
        const ssize_t n = ::read(fd, into, room);
        // An interrupted read, or one that finds nothing after all, goes back to the wait; any
        // other result, including 0 at the end, goes to the caller.
        if (n >= 0 || (errno != EINTR && errno != EAGAIN))
            return qint64(n);
    }
}

// Decodes raw bytes into UTF-8 and returns how many it wrote, 0 at the end and -1 on an error.
// Input that has been read but not used stays in m_raw from m_rawPos on, so a character cut by the
// end of one read is completed by the next.
qint64 ActionReadCSV::readDecoded(char *into, size_t room)
{
    char *out = into;
    char *const outEnd = into + room;
    for (;;) {
        // Four bytes hold any character of the encodings read here.
        if (m_raw.size() - m_rawPos < 4 && !m_rawEof) {
            // The up to three bytes left over move to the front, and the new ones are read in
            // behind them.
            const size_t left = m_raw.size() - m_rawPos;
            std::memmove(m_raw.data(), m_raw.data() + m_rawPos, left);
            m_rawPos = 0;
            // A byte becomes at most three of UTF-8.
            const size_t want = std::max<size_t>(room / 3, 4);
            m_raw.resize(left + want);
            const qint64 got = readRaw(m_raw.data() + left, want);
            if (got < 0) {
                m_raw.resize(left);
                return -1;
            }
            // Only a read of 0 bytes ends the input; a short one does not. With the flag set, the
            // block is skipped and the last bytes are decoded as they stand.
            m_rawEof = got == 0;
            m_raw.resize(left + size_t(got));
            continue;
        }
        const auto *p = reinterpret_cast<const unsigned char *>(m_raw.data()) + m_rawPos;
        const auto *const e = reinterpret_cast<const unsigned char *>(m_raw.data()) + m_raw.size();
        switch (m_encoding) {
        case Encoding::Latin1:
            // Four free bytes are the most that putUtf8 can need, so testing the room once per
            // character is enough.
            while (p < e && outEnd - out >= 4) {
                const unsigned char c = *p++;
                out = c < 0x80 ? (*out = char(c), out + 1) : putUtf8(out, c);
            }
            break;
        case Encoding::Windows1252:
            while (p < e && outEnd - out >= 4) {
                const unsigned char c = *p++;
                if (c < 0x80)
                    *out++ = char(c);
                else
                    out = putUtf8(out, c < 0xA0 ? windows1252High[c - 0x80] : c);
            }
            break;
        case Encoding::Utf16LE:
        case Encoding::Utf16BE: {
            const bool le = m_encoding == Encoding::Utf16LE;
            auto unit = [le](const unsigned char *q) {
                return le ? char32_t(q[0] | (q[1] << 8)) : char32_t((q[0] << 8) | q[1]);
            };
            while (e - p >= 2 && outEnd - out >= 4) {
                const char32_t u = unit(p);
                if (u < 0x80) {
                    *out++ = char(u);
                    p += 2;
                } else if (u < 0xD800 || u > 0xDFFF) {
                    out = putUtf8(out, u);
                    p += 2;
                } else if (u <= 0xDBFF && e - p >= 4 && unit(p + 2) >= 0xDC00 && unit(p + 2) <= 0xDFFF) {
                    // Each half of the pair gives 10 bits: D83D DE00 is 0x10000 + (0x3D << 10) +
                    // 0x200 = U+1F600.
                    out = putUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(p + 2) - 0xDC00));
                    p += 4;
                } else if (u <= 0xDBFF && e - p < 4 && !m_rawEof) {
                    break; // the pair's second unit is not read yet
                } else {
                    out = putUtf8(out, 0xFFFD); // half of a pair
                    p += 2;
                }
            }
            if (e - p == 1 && m_rawEof && outEnd - out >= 4) {
                out = putUtf8(out, 0xFFFD); // an odd byte at the end
                ++p;
            }
            break;
        }
        case Encoding::Utf8:
            break;
        }
        m_rawPos = size_t(reinterpret_cast<const char *>(p) - m_raw.data());
        // Bytes may have been read without making a character, such as the first half of a UTF-16
        // pair. The loop then reads on, because returning 0 would look like the end of the file to
        // refill.
        if (out > into || (m_rawEof && m_rawPos == m_raw.size()))
            return qint64(out - into);
    }
}

// Settles m_encoding from the byte-order mark, if there is one, or leaves the one that init took
// from the parameter. The bytes read here cannot be read again from a pipe, so they are handed on:
// UTF-8 goes to m_buf, while for other encodings m_raw keeps them for readDecoded, with m_rawPos
// behind the mark.
bool ActionReadCSV::detectEncoding(QString *error)
{
    // Enough bytes for any mark, also from a pipe that gives them one by one.
    m_raw.resize(chunkSize);
    size_t have = 0;
    while (have < 3 && !m_rawEof) {
        const qint64 got = readRaw(m_raw.data() + have, m_raw.size() - have);
        if (got < 0) {
            *error = QStringLiteral("cannot read '%1': %2").arg(m_name, readError(errno));
            return false;
        }
        m_rawEof = got == 0;
        have += size_t(got);
    }
    m_raw.resize(have);
    const auto *b = reinterpret_cast<const unsigned char *>(m_raw.data());
    Encoding marked = m_encoding;
    size_t mark = 0;
    if (have >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        marked = Encoding::Utf8, mark = 3;
    else if (have >= 2 && b[0] == 0xFF && b[1] == 0xFE)
        marked = Encoding::Utf16LE, mark = 2;
    else if (have >= 2 && b[0] == 0xFE && b[1] == 0xFF)
        marked = Encoding::Utf16BE, mark = 2;
    // "UTF-16" names either byte order; another name that the mark
    // contradicts is most likely a guess.
    const bool utf16 = params.encoding.trimmed().remove(QLatin1Char('-')).compare(QLatin1String("utf16"),
                                                                                   Qt::CaseInsensitive) == 0;
    // The mark wins in any case; this only decides on the warning. EF BB BF with encoding=Latin-1
    // warns, and FE FF with encoding=UTF-16 is read as big-endian without a word.
    if (mark && marked != m_encoding && !params.encoding.trimmed().isEmpty() &&
        !(utf16 && (marked == Encoding::Utf16LE || marked == Encoding::Utf16BE))) {
        MainUI::instance()->addLog(2, QStringLiteral("CSV file '%1' starts with the byte-order mark of %2, so it is "
                                                     "read as %2, not as the %3 that the encoding key gives")
                                          .arg(m_name, QLatin1String(encodingName(marked)), params.encoding));
        m_warningFlag = true;
    }
    m_encoding = marked;
    m_rawPos = mark;
    if (m_encoding == Encoding::Utf8) {
        // The bytes read go to the record scan as they are.
        m_buf.resize(chunkSize);
        // The mark is left out of the buffer, as it would otherwise become part of the first
        // column's name or value.
        m_end = have - mark;
        std::memcpy(m_buf.data(), m_raw.data() + mark, m_end);
        m_raw.clear();
        m_raw.shrink_to_fit();
        m_rawPos = 0;
        m_eof = m_rawEof && m_end == 0;
    }
    return true;
}

// Finds the next record and leaves it in m_record, m_fields and m_fieldCount. False means either
// the end or a fault, so callers have to look at m_parseError. m_record points into m_buf and is
// good only until the next call, which may move or replace the bytes.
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
        // Only the line feed counts a line, so CR LF counts once.
        if (c == '\n') {
            ++m_pos;
            ++m_line;
        } else if (c == '\r') {
            ++m_pos;
        } else {
            break;
        }
    }
    // Kept apart from m_line because a quoted field can span lines: messages name the line where
    // the record starts, while m_line goes on to where the next one does.
    m_recordLine = m_line;
    for (;;) {
        // The record from m_pos on; when it runs past the bytes read, more
        // are read and the scan starts again from the record's start.
        const char *const base = m_buf.data() + m_pos;
        csvscan::Result r;
        const csvscan::Scan scan = csvscan::scanRecord(base, m_buf.data() + m_end, m_eof, m_delim, m_special,
                                                       m_recordLine, m_fields, &r);
        if (scan == csvscan::Scan::Error) {
            m_parseError = faultText(r.fault, r.faultLine);
            return false;
        }
        if (scan == csvscan::Scan::More) {
            if (m_end - m_pos >= size_t(UINT32_MAX)) {
                m_parseError = QStringLiteral("line %1: a record of more than 4 GiB").arg(m_recordLine);
                return false;
            }
            // At the end of the file refill returns false without an error. The scan then runs
            // again with m_eof set, which lets it take a last record that has no line break after
            // it.
            if (!refill(m_pos) && !m_parseError.isEmpty())
                return false;
            continue;
        }
        m_record = base;
        m_fieldCount = r.fieldCount;
        m_line = r.line;
        m_pos = size_t(r.next - m_buf.data());
        return true;
    }
}

QString ActionReadCSV::faultText(csvscan::Fault fault, qint64 line)
{
    if (fault == csvscan::Fault::Unclosed)
        return QStringLiteral("line %1: a quoted field is not closed").arg(line);
    return QStringLiteral("line %1: unexpected character after a closing quote").arg(line);
}

// Calls share m_unescaped as working room, so use or copy the result before asking for another
// field.
std::string_view ActionReadCSV::fieldBytes(const char *record, const Field &f)
{
    return csvscan::fieldBytes(record, f, m_unescaped);
}

// Runs once, as the first run routine. The order matters: the encoding has to be known before the
// first record, the column count before the types, and the types before the output row and the
// range reader, which gets a copy of them. It ends by emitting the first row itself, since this
// call too has to give a row or report the end.
bool ActionReadCSV::setUp()
{
    m_name = expandFile(params.fileName);
    m_file.setFileName(m_name);
    const bool opened = m_name == QLatin1String("-") ? m_file.open(stdin, QIODevice::ReadOnly | QIODevice::Unbuffered)
                                                     : m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (!opened)
        return failHostAction(this, QStringLiteral("Cannot open CSV file '%1': %2").arg(m_name, m_file.errorString()));
    if (m_name.endsWith(QLatin1String(".gz"), Qt::CaseInsensitive)) {
        // gzclose closes the descriptor it was given, so zlib gets a duplicate and m_file keeps
        // its own.
        const int fd = ::dup(m_file.handle());
        m_gz = fd < 0 ? nullptr : gzdopen(fd, "rb");
        if (!m_gz) {
            // A failed gzdopen does not take over the descriptor, so it is closed here.
            if (fd >= 0)
                ::close(fd);
            return failHostAction(this, QStringLiteral("Cannot open CSV file '%1': %2").arg(m_name, QString::fromLocal8Bit(std::strerror(errno))));
        }
        gzbuffer(static_cast<gzFile>(m_gz), 1 << 18);
    }
    QString readError;
    if (!detectEncoding(&readError))
        return failHostAction(this, QStringLiteral("CSV file '%1': %2").arg(m_name, readError));

    QStringList names;
    const bool any = nextRecord();
    if (!m_parseError.isEmpty())
        return failHostAction(this, QStringLiteral("CSV file '%1': %2").arg(m_name, m_parseError));
    if (!any)
        return true; // an empty file has no columns and no rows
    // Copies the current record out of m_buf, which the next read may overwrite. The copy runs to
    // the end of the last field, plus its closing quote if it has one. Field positions count from
    // the start of the record, so they fit the copy as well.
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
        // Without a header the first record is data: it gives the column count and is kept to be
        // emitted as the first row.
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
        // The count is tested before nextRecord is called; the other way round, one record would
        // be read and dropped when the limit is reached. A first record kept for lack of a header
        // counts towards the limit.
        while (m_pending.size() < inferenceRows && nextRecord())
            keep();
        if (!m_parseError.isEmpty())
            return failHostAction(this, QStringLiteral("CSV file '%1': %2").arg(m_name, m_parseError));
        // Each column starts with all types possible, and its values rule them out. Values 12 and
        // 7 give an integer column, 12 and 1.5 or 12 and -3 a float, 12 and 007 a text. One
        // integer that a double cannot hold exactly makes a column text unless it is an integer
        // column, and a column with only missing values is text.
        std::vector<bool> allInt(ncols, true), allNum(ncols, true), any(ncols, false), inexact(ncols, false);
        for (const Pending &r : m_pending) {
            // Records of another length are passed over quietly here; emitRecord reports them with
            // their line number when their turn comes.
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
    // The fixed part of a row's cell memory, worked out once: two integer columns and one float
    // take 4 + 4 + 8 = 16 bytes. Text columns are listed apart because their room depends on each
    // record.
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

    // Called only after all records needed for the types are read, because the ranges begin at the
    // first byte that nextRecord has not used.
    startRanges();
    installRunRoutine(&ActionReadCSV::emitRow);
    return emitRow();
}

namespace {
std::atomic<int64_t> rangeReadsStarted{0};
}

int64_t ActionReadCSV::rangeReads()
{
    return rangeReadsStarted.load();
}

// Hands the rest of the file to a reader with several threads if it is worth it, and otherwise
// changes nothing, so that emitRow stays with nextRecord.
void ActionReadCSV::startRanges()
{
    // TESSARIL_CSV_THREADS=1 keeps the one-thread reader; the range size
    // is a setting so that small files can be cut into many ranges.
    bool ok = false;
    int threads = qEnvironmentVariableIntValue("TESSARIL_CSV_THREADS", &ok);
    // More threads than this gain little, and each holds ranges in memory.
    if (!ok || threads <= 0)
        threads = std::min(int(std::thread::hardware_concurrency()), 16);
    const qint64 rangeBytes = qEnvironmentVariableIntValue("TESSARIL_CSV_RANGE_BYTES", &ok);
    const size_t range = ok && rangeBytes > 0 ? size_t(rangeBytes) : size_t(512) << 10;
    struct stat st;
    // Ranges are offsets into the file's own bytes, so the input has to be a regular file that
    // needs neither unpacking nor decoding.
    if (threads < 2 || m_eof || m_gz || m_encoding != Encoding::Utf8 || m_name == QLatin1String("-") ||
        ::fstat(m_file.handle(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // m_buf holds the bytes read last, up to the file's read position.
    const qint64 start = m_file.pos() - qint64(m_end - m_pos);
    // At least two ranges have to remain, which is 1 MiB at the default range size.
    if (st.st_size - start < 2 * qint64(range))
        return;
    CsvRangeReader::Setup setup;
    setup.fd = m_file.handle();
    setup.start = start;
    setup.fileEnd = st.st_size;
    setup.firstLine = m_line;
    setup.delim = m_delim;
    setup.special = m_special;
    setup.types = m_types;
    setup.inferred = m_inferred;
    setup.rangeBytes = range;
    setup.threads = threads;
    m_ranges = std::make_unique<CsvRangeReader>(std::move(setup));
    ++rangeReadsStarted;
    // From here on emitRow uses m_ranges and not nextRecord, and the kept records have their own
    // copies, so the buffer is no longer needed.
    m_buf.clear();
    m_buf.shrink_to_fit();
}

// Takes the next row from the range reader, in file order of the lines as it hands them out. A row
// comes either with finished cells or as a bare record.
bool ActionReadCSV::emitRangeRow()
{
    CsvRangeReader::Row r;
    switch (m_ranges->next(&r)) {
    case CsvRangeReader::Next::End:
        return true;
    case CsvRangeReader::Next::Fault:
        return failHostAction(this, QStringLiteral("CSV file '%1': %2").arg(m_name, m_ranges->faultText(m_name)));
    case CsvRangeReader::Next::Row:
        break;
    }
    // Without finished cells the record takes the same way as in the single-thread path, so its
    // conversion and error messages are the same.
    if (!r.cells)
        return emitRecord(r.record, r.fields, r.fieldCount, r.line);
    OneRow *row = getOutputRowForOutputPin(0);
    // The cells stay in their range while it is held: the link takes them
    // by their pointers, with a hold on the range.
    if (row->cellOwner() != *r.owner)
        row->setCellOwner(*r.owner);
    // Copies the cell pointers alone, one per column; the texts and numbers stay where they are.
    std::memcpy(row->getAllColForWrite(), r.cells, m_types.size() * sizeof(char *));
    ++m_rowNumber;
    setRowReadyForOutput(0);
    return false;
}

// Emits one row per call from the first source that has one: the kept records, then the ranges,
// then the buffer. The kept records come first because they stand before the others in the file.
// False means that a row is ready, true that no more will come.
bool ActionReadCSV::emitRow()
{
    if (m_pendingPos < m_pending.size()) {
        const Pending &r = m_pending[m_pendingPos++];
        const bool done = emitRecord(r.bytes.data(), r.fields.data(), r.fields.size(), r.line);
        // Cleared only after emitRecord is done, because r refers to an element of this vector.
        if (m_pendingPos == m_pending.size()) {
            m_pending.clear();
            m_pending.shrink_to_fit();
            m_pendingPos = 0;
        }
        return done;
    }
    if (m_ranges)
        return emitRangeRow();
    if (!nextRecord()) {
        if (!m_parseError.isEmpty())
            return failHostAction(this, QStringLiteral("CSV file '%1': %2").arg(m_name, m_parseError));
        return true;
    }
    return emitRecord(m_record, m_fields.data(), m_fieldCount, m_recordLine);
}

// Converts one record into cells and marks the row as ready. The cells point into m_arena and are
// good until the next call resets it.
bool ActionReadCSV::emitRecord(const char *record, const Field *fields, size_t count, qint64 line)
{
    OneRow *row = getOutputRowForOutputPin(0);
    // These cells are in the arena, which the next row fills again.
    if (row->cellOwner())
        row->setCellOwner(nullptr);
    const size_t ncols = m_types.size();
    // Checked before anything else, because the loops below index fields by column number.
    if (count != ncols)
        return failHostAction(this, QStringLiteral("CSV file '%1': line %2 has %3 %4, expected %5")
                                        .arg(m_name)
                                        .arg(line)
                                        .arg(count)
                                        .arg(QLatin1String(count == 1 ? "field" : "fields"))
                                        .arg(ncols));
    // One piece of the arena for the whole row: the numbers' fixed room and
    // at most one code unit per byte of each text.
    size_t bytes = m_numberBytes;
    // Each text gets 4 bytes for its prefix and 2 for each byte of the raw field: "abc" needs at
    // most 4 + 6 = 10. UTF-8 gives no more UTF-16 units than it has bytes, so the converters stay
    // within the piece.
    for (size_t c : m_textColumns)
        bytes += 4 + 2 * size_t(fields[c].length);
    m_arena.reset();
    // The converters take their room from m_slot in column order and move it on. A missing value
    // points to a shared constant cell and takes none, which leaves some of the piece unused.
    m_slot = m_arena.alloc(bytes);
    m_currentLine = line;
    char **cells = row->getAllColForWrite();
    for (size_t c = 0; c < ncols; ++c) {
        // The converter has already reported the failure with its line and column; true just ends
        // the output.
        if (!(this->*m_converters[c])(c, record, fields[c], &cells[c]))
            return true;
    }
    ++m_rowNumber;
    setRowReadyForOutput(0);
    return false;
}

// Writes the units first, because their number is known only after decoding, and then puts the
// prefix directly in front of them. The cell therefore starts where the prefix does, which may be
// after the start of its room.
bool ActionReadCSV::convertText(size_t column, const char *record, const Field &f, char **cell)
{
    if (isMissing(f)) {
        *cell = missingTextCell();
        return true;
    }
    const std::string_view b = fieldBytes(record, f);
    // The prefix goes in front of the units.
    char *room = m_slot;
    // Moves on by the raw length, as emitRecord counted it, even if the decoded text turns out
    // shorter.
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

// Parses without allocating and requires that the whole field is used: "12x" stops at the x, and
// "-1" fails because the target is unsigned. Unlike the inference, a declared integer column takes
// "007" and stores 7.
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
    // Copied bytewise because the slot need not be aligned: after a three-letter text it stands 10
    // bytes further on. The float converter does the same.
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
    // The types may have been inferred from the first records alone, so a later integer such as
    // 9007199254740993 would be rounded without notice. A column that the user declared as float
    // accepts the rounding.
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

// Counts each affected value for the total that close logs, but warns only for the first one in a
// column, so a file in the wrong encoding does not flood the log.
void ActionReadCSV::noteInvalidUtf8(size_t column)
{
    if (m_invalidWarned.size() <= column)
        m_invalidWarned.resize(column + 1, false);
    ++m_invalidValues;
    if (m_invalidWarned[column])
        return;
    m_invalidWarned[column] = true;
    // m_rowNumber counts the rows already put out, so the row being converted is one more.
    MainUI::instance()->addLog(2, QStringLiteral("CSV file '%1': column '%2' holds bytes that are not UTF-8, first on "
                                                 "row %3; each such byte is read as U+FFFD")
                                      .arg(m_name, getOutputRowForOutputPin(0)->colName(int(column)))
                                      .arg(m_rowNumber + 1));
    m_warningFlag = true;
}
