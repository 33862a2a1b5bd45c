#include "qvd_symbol_bytes.h"

#include "plugin/row_cells.h"
#include "plugin/text_number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// The number as a QVD's text would show it if it were just that.
QByteArray numberText(const QvdSymbol &s)
{
    if (s.type == QvdSymbol::Int || s.type == QvdSymbol::IntText)
        return QByteArray::number(s.i);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, s.d);
    return QByteArray(buf, r.ptr - buf);
}

bool isUtf8(const char *p, size_t n)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t chunk;
            std::memcpy(&chunk, b + i, 8);
            if (!(chunk & 0x8080808080808080ull)) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t follow;
        uint32_t cp, least;
        if ((c & 0xE0) == 0xC0) {
            follow = 1, cp = c & 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2, cp = c & 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3, cp = c & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (n - i <= follow)
            return false;
        for (size_t k = 1; k <= follow; ++k) {
            if ((b[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += follow + 1;
    }
    return true;
}

} // namespace

QByteArray qvdTextAsQvx(const QByteArray &text)
{
    // Well-formed UTF-8 reads into a cell and back unchanged. A text too
    // long for a cell's length prefix is kept as it is.
    if (isUtf8(text.constData(), size_t(text.size())) || text.size() > (1 << 26))
        return text;
    std::vector<char> room(4 + size_t(text.size()) * 2);
    bool invalid = false;
    const char *cell = utf8ToTextCell(text.constData(), int(text.size()), room.data() + 4, invalid);
    const cells::TextView t = cells::readText(cell);
    std::vector<char16_t> units(size_t(t.count) + 1);
    std::memcpy(units.data(), t.units, size_t(t.count) * 2);
    QByteArray out(qsizetype(utf8Length(units.data(), t.count)) + 1, Qt::Uninitialized);
    out.truncate(toUtf8Bytes(units.data(), t.count, out.data()));
    return out;
}

void QvdSymbolBytes::add(const char *data, size_t size)
{
    offsets.push_back(bytes.size());
    bytes.insert(bytes.end(), data, data + size);
    longest = std::max(longest, size);
}

void QvdSymbolBytes::build(const std::vector<QvdSymbol> &symbols, bool keepDuals)
{
    count = int64_t(symbols.size());
    offsets.clear();
    bytes.clear();
    longest = 0;
    offsets.reserve(symbols.size() + 2);

    bool numeric = true;    // every symbol a number, its text (if any) just that number
    bool allNumbers = true; // every symbol has a number
    bool whole = true;      // ... and it is a whole number that an integer field holds
    bool anyInt = false, anyDouble = false;
    for (const QvdSymbol &s : symbols) {
        if (!s.hasNumber()) {
            numeric = allNumbers = false;
            break;
        }
        if (s.hasText() && s.text != numberText(s))
            numeric = false;
        const double v = s.number();
        if (!(v >= 0 && v <= 4294967293.0 && v == std::floor(v)))
            whole = false;
        (s.type == QvdSymbol::Int || s.type == QvdSymbol::IntText ? anyInt : anyDouble) = true;
    }

    // A value is a flag byte, 0 when a value follows, then the value; 1
    // alone is NULL. Dual fields have no flag byte: their special flag 0 is
    // NULL.
    char buf[9];
    buf[0] = 0;
    if (numeric) {
        kind = QvxColumnKind::Plain;
        meta = whole && !symbols.empty() ? cells::metaInteger : cells::metaFloat;
        for (const QvdSymbol &s : symbols) {
            if (meta == cells::metaInteger) {
                const uint32_t v = uint32_t(s.number());
                std::memcpy(buf + 1, &v, 4);
                add(buf, 5);
            } else {
                const double v = s.number();
                uint64_t bits;
                std::memcpy(&bits, &v, 8);
                // All bits set is how a row cell says NULL.
                if (bits == ~uint64_t(0)) {
                    add("\1", 1);
                } else {
                    std::memcpy(buf + 1, &v, 8);
                    add(buf, 9);
                }
            }
        }
        add("\1", 1);
    } else if (keepDuals && allNumbers) {
        meta = cells::metaText;
        kind = anyDouble || !anyInt ? QvxColumnKind::DualDoubleString : QvxColumnKind::DualIntString;
        // The special flag 5 (int32) or 6 (double), the number as the file
        // stores it, then its text and a 0 byte.
        QByteArray b;
        for (const QvdSymbol &s : symbols) {
            b.clear();
            if (kind == QvxColumnKind::DualIntString) {
                b += char(5);
                b.append(reinterpret_cast<const char *>(&s.i), 4);
            } else {
                b += char(6);
                const double d = s.number();
                b.append(reinterpret_cast<const char *>(&d), 8);
            }
            if (s.hasText())
                b += qvdTextAsQvx(s.text);
            b += '\0';
            add(b.constData(), size_t(b.size()));
        }
        add("\0", 1);
    } else {
        kind = QvxColumnKind::Plain;
        meta = cells::metaText;
        QByteArray b;
        for (const QvdSymbol &s : symbols) {
            b = '\0' + qvdTextAsQvx(s.hasText() ? s.text : numberText(s)) + '\0';
            add(b.constData(), size_t(b.size()));
        }
        add("\1", 1);
    }
    offsets.push_back(bytes.size());
    bytes.resize(bytes.size() + 16, 0);
}
