#include "qvd_symbol_bytes.h"

#include "plugin/row_cells.h"
#include "plugin/text_number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

namespace {

// The number as a QVD's text would show it if it were just that.
size_t numberText(const QvdSymbolView &s, char *buf, size_t size)
{
    const auto r = s.isInteger() ? std::to_chars(buf, buf + size, s.i) : std::to_chars(buf, buf + size, s.d);
    return size_t(r.ptr - buf);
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

void QvdSymbolBytes::append(const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    bytes.insert(bytes.end(), p, p + size);
}

// A symbol's text as a QVX text field holds it: the bytes as they are when
// they are UTF-8 (they read into a row cell and back unchanged), otherwise
// what reading them into a row cell makes of them. A text too long for a
// cell's length prefix is kept as it is.
void QvdSymbolBytes::appendText(const char *text, size_t size)
{
    if (isUtf8(text, size) || size > (size_t(1) << 26)) {
        append(text, size);
        return;
    }
    std::vector<char> room(4 + size * 2);
    bool invalid = false;
    const char *cell = utf8ToTextCell(text, int(size), room.data() + 4, invalid);
    const cells::TextView t = cells::readText(cell);
    std::vector<char16_t> units(size_t(t.count) + 1);
    std::memcpy(units.data(), t.units, size_t(t.count) * 2);
    const size_t at = bytes.size();
    bytes.resize(at + size_t(utf8Length(units.data(), t.count)) + 1);
    bytes.resize(at + size_t(toUtf8Bytes(units.data(), t.count, bytes.data() + at)));
}

bool QvdSymbolBytes::build(QvdFile *qvd, int field, bool keepDuals, QString *error)
{
    QByteArray table;
    if (!qvd->readSymbolTable(field, &table, error))
        return false;
    count = qvd->fields[size_t(field)].symbolCount;
    offsets.clear();
    bytes.clear();
    longest = 0;

    bool numeric = true;    // every symbol a number, its text (if any) just that number
    bool allNumbers = true; // every symbol has a number
    bool whole = true;      // ... and it is a whole number that an integer field holds
    bool anyInt = false, anyDouble = false;
    char buf[64];
    const bool scanned = qvd->scanSymbols(
        field, table,
        [&](const QvdSymbolView &s) {
            if (!s.hasNumber()) {
                numeric = allNumbers = false;
                return false;
            }
            if (s.hasText()) {
                const size_t n = numberText(s, buf, sizeof buf);
                if (n != s.textSize || std::memcmp(buf, s.text, n) != 0)
                    numeric = false;
            }
            const double v = s.number();
            if (!(v >= 0 && v <= 4294967293.0 && v == std::floor(v)))
                whole = false;
            (s.isInteger() ? anyInt : anyDouble) = true;
            return true;
        },
        error);
    if (!scanned)
        return false;

    offsets.reserve(size_t(count) + 2);
    bytes.reserve(size_t(table.size()) + size_t(count) * 2 + 32);
    // A value is a flag byte, 0 when a value follows, then the value; 1
    // alone is NULL. Dual fields have no flag byte: their special flag 0 is
    // NULL.
    std::function<bool(const QvdSymbolView &)> encode;
    char null;
    if (numeric) {
        kind = QvxColumnKind::Plain;
        meta = whole && count > 0 ? cells::metaInteger : cells::metaFloat;
        null = 1;
        encode = [this](const QvdSymbolView &s) {
            startValue();
            if (meta == cells::metaInteger) {
                const uint32_t v = uint32_t(s.number());
                bytes.push_back(0);
                append(&v, 4);
            } else {
                const double v = s.number();
                uint64_t bits;
                std::memcpy(&bits, &v, 8);
                // All bits set is how a row cell says NULL.
                if (bits == ~uint64_t(0)) {
                    bytes.push_back(1);
                } else {
                    bytes.push_back(0);
                    append(&v, 8);
                }
            }
            endValue();
            return true;
        };
    } else if (keepDuals && allNumbers) {
        meta = cells::metaText;
        kind = anyDouble || !anyInt ? QvxColumnKind::DualDoubleString : QvxColumnKind::DualIntString;
        null = 0;
        // The special flag 5 (int32) or 6 (double), the number as the file
        // stores it, then its text and a 0 byte.
        encode = [this](const QvdSymbolView &s) {
            startValue();
            if (kind == QvxColumnKind::DualIntString) {
                bytes.push_back(5);
                append(&s.i, 4);
            } else {
                bytes.push_back(6);
                const double d = s.number();
                append(&d, 8);
            }
            if (s.hasText())
                appendText(s.text, s.textSize);
            bytes.push_back(0);
            endValue();
            return true;
        };
    } else {
        kind = QvxColumnKind::Plain;
        meta = cells::metaText;
        null = 1;
        encode = [this](const QvdSymbolView &s) {
            startValue();
            bytes.push_back(0);
            if (s.hasText()) {
                appendText(s.text, s.textSize);
            } else {
                char number[64];
                append(number, numberText(s, number, sizeof number));
            }
            bytes.push_back(0);
            endValue();
            return true;
        };
    }
    if (!qvd->scanSymbols(field, table, encode, error))
        return false;
    startValue();
    bytes.push_back(null);
    endValue();
    offsets.push_back(bytes.size());
    total = bytes.size();
    if (longest <= 15) {
        fixedSlots.assign(size_t(count + 1) * 16, 0);
        for (size_t k = 0; k <= size_t(count); ++k) {
            char *slot = fixedSlots.data() + k * 16;
            const size_t size = size_t(offsets[k + 1] - offsets[k]);
            std::memcpy(slot, bytes.data() + offsets[k], size);
            slot[15] = char(size);
        }
        std::vector<char>().swap(bytes);
        std::vector<uint64_t>().swap(offsets);
        return true;
    }
    bytes.resize(bytes.size() + 16, 0);
    return true;
}
