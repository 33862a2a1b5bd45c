/*
 * Collects a table's rows and writes them as a QVD file. addRow turns each value into a symbol
 * number through symbolOf and keeps it in blocks, which move to an unnamed temporary file when the
 * memory budget is passed. write then derives bit widths from the final symbol counts, places the
 * fields with qvdLayout, and writes the header, the symbol tables and the packed records; commit
 * gives the file its name. open must come first, since addRow, write and commit use the State it
 * creates without a check.
 */
#include "qvd_writer.h"

#include "qvd_output.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Rounds up to whole bytes: 0 bits give 0, 8 give 1 and 9 give 2.
int bytesFor(int64_t bits)
{
    return int((bits + 7) / 8);
}

// Counts the bits up to the highest one set: 5 (binary 101) needs 3 and 0 needs none, so a field
// with one symbol and no nulls takes no room in a record.
int bitLength(uint64_t v)
{
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Qlik closes a group of fields on a byte boundary; it looks for groups of at
// most five bytes whose needs add up to whole bytes.
constexpr int groupBits = 40;
// The search for such a group is cut short on tables with many narrow fields.
constexpr int searchSteps = 200000;

// Looks depth first for fields whose needs add up to a multiple of 8, at most groupBits. Each
// field is first taken, then left out, so the result is the first fit in field order. With needs
// of 3, 4 and 5 bits, 3 + 4 + 5 = 12 and 3 + 4 = 7 fail, and 3 + 5 = 8 is found.
struct GroupSearch {
    const std::vector<int> &needs;
    const std::vector<int> &fields; // in field order
    std::vector<int> current;
    std::vector<int> found;
    int steps = 0;

    bool run(size_t k, int sum)
    {
        // Returning true unwinds the whole recursion while found stays empty, which qvdLayout
        // takes as no group.
        if (++steps > searchSteps)
            return true;
        if (k == fields.size()) {
            if (!current.empty() && sum % 8 == 0) {
                found = current;
                return true;
            }
            return false;
        }
        const int f = fields[k];
        if (sum + needs[size_t(f)] <= groupBits) {
            current.push_back(f);
            if (run(k + 1, sum + needs[size_t(f)]))
                return true;
            current.pop_back();
        }
        return run(k + 1, sum);
    }
};

// Zeroed memory for a hash table: a large one comes straight from the
// kernel in huge pages where it allows them, since a table of a column of
// distinct numbers is touched at random and its pages would otherwise cost
// a fault and a TLB miss each.
class ZeroedArray {
public:
    ZeroedArray() = default;
    explicit ZeroedArray(size_t bytes) : m_bytes(bytes)
    {
        if (bytes >= hugeFrom) {
            void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            // A failed mapping falls through to calloc. madvise is only a hint, so its result does
            // not matter.
            if (p != MAP_FAILED) {
                ::madvise(p, bytes, MADV_HUGEPAGE);
                m_data = p;
                m_mapped = true;
                return;
            }
        }
        m_data = std::calloc(1, bytes);
        if (!m_data)
            throw std::bad_alloc();
    }
    ZeroedArray(ZeroedArray &&o) noexcept { swap(o); }
    // The swap leaves the old memory in o, whose destructor frees it in the way its own m_mapped
    // calls for.
    ZeroedArray &operator=(ZeroedArray &&o) noexcept
    {
        swap(o);
        return *this;
    }
    ~ZeroedArray()
    {
        if (m_mapped)
            ::munmap(m_data, m_bytes);
        else
            std::free(m_data);
    }
    void *data() const { return m_data; }

private:
    static constexpr size_t hugeFrom = size_t(2) << 20;
    void swap(ZeroedArray &o) noexcept
    {
        std::swap(m_data, o.m_data);
        std::swap(m_bytes, o.m_bytes);
        std::swap(m_mapped, o.m_mapped);
    }
    void *m_data = nullptr;
    size_t m_bytes = 0;
    bool m_mapped = false;
};

// The symbol numbers of a field's numbers, by the number's bits: open
// addressing in one flat array, since a column of ids has as many symbols
// as rows and a node per entry cost more than the rest of the writer. Key
// and symbol share a slot, so that a lookup in a large table misses the
// cache once; a slot holds symbol + 1, and 0 when it is free.
class NumberIndex {
public:
    static constexpr uint32_t none = UINT32_MAX;

    // The symbol of key, or none after making room to add it at the slot
    // that insert then fills.
    uint32_t find(uint64_t key)
    {
        // At most three quarters of the slots fill up, counting the entry about to come: 64 slots
        // take 48 entries, and the 49th doubles the table. A free slot therefore always ends the
        // probe below. As m_size starts at 0, this also makes the first table.
        if ((m_count + 1) * 4 > m_size * 3)
            grow();
        const size_t mask = m_size - 1;
        Slot *table = this->table();
        size_t at = slot(key, mask);
        while (table[at].stored != 0) {
            if (table[at].key == key)
                return table[at].stored - 1;
            at = (at + 1) & mask;
        }
        m_free = at;
        return none;
    }
    // Fills the slot that the last find left in m_free, so it must directly follow a find of the
    // same key that returned none.
    void insert(uint64_t key, uint32_t value)
    {
        table()[m_free] = {key, value + 1};
        ++m_count;
    }

private:
    // Packed: twelve bytes, not sixteen, a slot.
    struct __attribute__((packed)) Slot {
        uint64_t key;
        uint32_t stored;
    };

    Slot *table() const { return static_cast<Slot *>(m_memory.data()); }
    // Small whole numbers as doubles differ only in their high bits, while the mask takes the low
    // ones. The shifts and the multiplication bring the high bits down; without them 1.0, 2.0 and
    // 3.0 would all start at slot 0.
    static size_t slot(uint64_t key, size_t mask)
    {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdull;
        key ^= key >> 33;
        return size_t(key) & mask;
    }
    void grow()
    {
        // Starting at 64 and doubling keeps the size a power of two, which the masks depend on.
        const size_t size = std::max<size_t>(64, m_size * 2);
        ZeroedArray memory(size * sizeof(Slot));
        Slot *to = static_cast<Slot *>(memory.data());
        const Slot *from = table();
        // A larger mask can change an entry's slot, so each is placed anew. The keys are known to
        // differ, so only a free slot is sought.
        for (size_t i = 0; i < m_size; ++i) {
            if (from[i].stored == 0)
                continue;
            size_t at = slot(from[i].key, size - 1);
            while (to[at].stored != 0)
                at = (at + 1) & (size - 1);
            to[at] = from[i];
        }
        m_memory = std::move(memory);
        m_size = size;
    }

    ZeroedArray m_memory;
    size_t m_size = 0;
    size_t m_count = 0;
    size_t m_free = 0;
};

// The symbol numbers of a field's texts, the same way; a slot keeps the
// text's hash so that most probes compare no bytes.
class TextIndex {
public:
    static constexpr uint32_t none = UINT32_MAX;

    // Takes eight bytes at a time, then the rest padded with zeros. The length goes into the start
    // value, so that texts differing only by zero bytes at the end do not start alike.
    static uint64_t hash(std::string_view t)
    {
        uint64_t h = 0xcbf29ce484222325ull ^ t.size();
        size_t i = 0;
        for (; i + 8 <= t.size(); i += 8) {
            uint64_t w;
            std::memcpy(&w, t.data() + i, 8);
            h = (h ^ w) * 0x100000001b3ull;
            h ^= h >> 29;
        }
        uint64_t tail = 0;
        if (i < t.size())
            std::memcpy(&tail, t.data() + i, t.size() - i);
        h = (h ^ tail) * 0xff51afd7ed558ccdull;
        return h ^ (h >> 32);
    }
    // The symbol of t (of hash h), or none after making room to add it.
    uint32_t find(std::string_view t, uint64_t h)
    {
        if ((m_count + 1) * 4 > m_slots.size() * 3)
            grow();
        const size_t mask = m_slots.size() - 1;
        size_t at = size_t(h) & mask;
        while (m_slots[at].value != none) {
            const Slot &s = m_slots[at];
            // Different texts can share a hash, so the bytes decide once the hashes agree.
            if (s.hash == h && s.text == t)
                return s.value;
            at = (at + 1) & mask;
        }
        m_free = at;
        return none;
    }
    // kept: t's bytes where they stay put.
    void insert(std::string_view kept, uint64_t h, uint32_t value)
    {
        // As in NumberIndex, the slot comes from the find just before. It holds only a view, so
        // the bytes behind kept must outlive the index.
        m_slots[m_free] = {h, kept, value};
        ++m_count;
    }

private:
    struct Slot {
        uint64_t hash;
        std::string_view text;
        uint32_t value;
    };

    void grow()
    {
        std::vector<Slot> old = std::move(m_slots);
        const size_t size = std::max<size_t>(64, old.size() * 2);
        // The value none marks a free slot, because 0 is a possible hash and a possible symbol.
        m_slots.assign(size, Slot{0, {}, none});
        for (const Slot &s : old) {
            if (s.value == none)
                continue;
            size_t at = size_t(s.hash) & (size - 1);
            while (m_slots[at].value != none)
                at = (at + 1) & (size - 1);
            m_slots[at] = s;
        }
    }

    std::vector<Slot> m_slots;
    size_t m_count = 0;
    size_t m_free = 0;
};

// In UTF-8 the bytes of characters beyond ASCII are all 0x80 or above, so none is mistaken for a
// markup sign. Quotes stay as they are, since the result goes into element content, not into
// attributes.
QByteArray xmlText(const QString &s)
{
    QByteArray out;
    const QByteArray u = s.toUtf8();
    out.reserve(u.size());
    for (char c : u) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// value goes in as it stands, so text that may hold markup signs must pass through xmlText first.
void element(QByteArray &h, int indent, const char *name, const QByteArray &value)
{
    h += QByteArray(indent, ' ');
    h += '<';
    h += name;
    h += '>';
    h += value;
    h += "</";
    h += name;
    h += ">\r\n";
}

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// Forms groups of fields and places them one after another, widening the last field of each group
// to a byte boundary. Needs of 3, 4 and 5 bits: the 5 goes alone and gets 8 bits, the 4 lies at
// bit 8, and the 3 lies at bit 12 and gets 4, so a record has 2 bytes. A need of 0 joins no group.
std::vector<QvdBitField> qvdLayout(const std::vector<int> &needIn, int *recordByteSize)
{
    const size_t n = needIn.size();
    std::vector<int> needs(n);
    for (size_t i = 0; i < n; ++i)
        needs[i] = needIn[i] < 0 ? 1 : needIn[i]; // nulls only: stored as 0 in one bit
    std::vector<int> rest;
    for (size_t i = 0; i < n; ++i)
        if (needs[i] > 0)
            rest.push_back(int(i));
    std::stable_sort(rest.begin(), rest.end(), [&](int a, int b) { return needs[size_t(a)] > needs[size_t(b)]; });

    std::vector<std::vector<int>> groups;
    while (!rest.empty()) {
        int64_t total = 0;
        for (int f : rest)
            total += needs[size_t(f)];
        // The widest field takes a group of its own when padding it to whole
        // bytes costs the record nothing.
        const int widest = needs[size_t(rest.front())];
        // With needs of 5, 4 and 3, one byte for the 5 and one for the other 7 bits equal the two
        // bytes for all 12, so the 5 stands alone. With 4 and 3 left, 1 + 1 is more than 1, and
        // they are not split here.
        if (rest.size() > 1 && bytesFor(widest) + bytesFor(total - widest) == bytesFor(total)) {
            groups.push_back({rest.front()});
            rest.erase(rest.begin());
            continue;
        }
        // rest is ordered by width, but the search goes by field order, which decides which of
        // several fitting groups is found first.
        std::vector<int> inOrder = rest;
        std::sort(inOrder.begin(), inOrder.end());
        GroupSearch search{needs, inOrder, {}, {}, 0};
        search.run(0, 0);
        // No group ends on a byte, or the search gave up: the fields left share one last group,
        // still widest first.
        if (search.found.empty()) {
            groups.push_back(rest);
            break;
        }
        groups.push_back(search.found);
        std::erase_if(rest, [&](int f) {
            return std::find(search.found.begin(), search.found.end(), f) != search.found.end();
        });
    }

    std::vector<QvdBitField> out(n);
    int64_t at = 0;
    for (const std::vector<int> &g : groups) {
        for (size_t k = 0; k < g.size(); ++k) {
            int width = needs[size_t(g[k])];
            // At bit 12 with a need of 3, (12 + 3 + 7) / 8 * 8 = 16, less 12, gives 4 bits. The
            // next group then starts on a byte, as the byte counts above assume.
            if (k + 1 == g.size())
                width = int((at + width + 7) / 8 * 8 - at);
            out[size_t(g[k])] = {int(at), width};
            at += width;
        }
    }
    if (at == 0 && n > 0) {
        // No field takes room (no rows, or one value each): the last one
        // fills the record's single byte.
        out[n - 1] = {0, 8};
        at = 8;
    }
    *recordByteSize = std::max(1, int(at / 8));
    return out;
}

QvdRecordPacker::QvdRecordPacker(const std::vector<QvdBitField> &layout, const std::vector<bool> &nullable,
                                 int recordByteSize)
    : m_recordByteSize(recordByteSize)
{
    for (size_t c = 0; c < layout.size(); ++c) {
        const int o = layout[c].bitOffset;
        const int w = layout[c].bitWidth;
        // Worked out once, so that pack does no division per cell. Offset 6 and width 5 give byte
        // 0, shift 6 and (6 + 5 + 7) / 8 = 2 bytes to touch. A width of 0 touches none.
        m_puts.push_back({o / 8, o % 8, w == 0 ? 0 : (o % 8 + w + 7) / 8, bool(nullable[c])});
    }
}

void QvdRecordPacker::pack(const uint32_t *cell, int64_t count, char *out) const
{
    const size_t n = m_puts.size();
    // Neighbouring fields can share a byte and are merged with |=, so the records must start as
    // zeros.
    std::fill(out, out + count * m_recordByteSize, 0);
    for (int64_t i = 0; i < count; ++i) {
        char *rec = out + i * m_recordByteSize;
        for (size_t c = 0; c < n; ++c, ++cell) {
            const Put &pt = m_puts[c];
            // With nulls, symbol k is stored as k + 2 and null as 0, which the header's bias of -2
            // turns back into k and a negative number. Without nulls k is stored as it is. Symbol
            // 3 is cell 4 and is stored as 5 or as 3. A cell of 0 is allowed only in a nullable
            // field.
            const uint64_t stored = pt.nullable ? (*cell ? uint64_t(*cell) + 1 : 0) : uint64_t(*cell) - 1;
            // The stored number has at most 33 bits and the shift is at most 7, so nothing is lost
            // from the 64 bits.
            uint64_t v = stored << pt.shift;
            for (int b = 0; b < pt.bytes; ++b, v >>= 8)
                rec[pt.byte + b] |= char(v & 0xff);
        }
    }
}

QByteArray qvdTags(bool anySymbol, bool allText, bool allNumeric, bool allInteger, QvdColumn::Temporal temporal)
{
    QByteArray tags;
    auto add = [&tags](const char *t) {
        tags += "         <String>";
        tags += t;
        tags += "</String>\r\n";
    };
    // The writer's allText and allNumeric flags both start out true, so a field without symbols
    // would otherwise be tagged as numeric.
    if (!anySymbol)
        return tags;
    // The writer clears allNumeric only for texts without a number, so duals count as numbers
    // here. A field that mixes such texts with numbers gets no tags.
    if (allNumeric) {
        add("$numeric");
        if (allInteger)
            add("$integer");
        if (temporal != QvdColumn::NotTemporal)
            add("$timestamp");
        if (temporal == QvdColumn::Date)
            add("$date");
    } else if (allText) {
        // Qlik tags every all-text field $ascii, whatever its letters.
        add("$ascii");
        add("$text");
    }
    return tags;
}

struct QvdWriter::State {
    struct Field {
        QvdColumn column;
        // The symbol table just as it goes into the file: for each symbol a type byte, then its
        // number, its text with a closing 0 byte, or both.
        std::vector<char> symbols;
        // Numbers and texts are counted together; the count is also the number the next new symbol
        // gets.
        uint32_t count = 0;
        NumberIndex numbers;
        // While the symbols are the integers first, first + 1, ... in that
        // order (a column of ids), a number's symbol is found by arithmetic
        // and the index above stays empty.
        bool inRun = true;
        // The value of symbol 0 during a run; a number n in the run is symbol n - runFirst.
        double runFirst = 0;
        TextIndex texts;
        bool anyNull = false;
        bool allText = true;
        bool allNumeric = true;
        // A whole number beyond the int32 range clears this too, as it is stored as a double.
        bool allInteger = true;
    };

    QString target;
    QString tableName;
    QvdWriterOptions options;
    std::vector<Field> fields;
    // Text keys live here: the symbol bytes move as they grow.
    std::vector<std::unique_ptr<char[]>> arena;
    size_t arenaLeft = 0;
    char *arenaAt = nullptr;

    // Row indices, one per cell: symbol number + 1, 0 for null; in blocks
    // of whole rows, so that nothing is copied as they grow.
    std::vector<std::vector<uint32_t>> blocks;
    size_t blockRows = 0;
    int64_t rows = 0;
    int spill = -1;
    // Cells, not rows or bytes: write divides by the number of fields to get the rows.
    int64_t spilledCells = 0;
    std::unique_ptr<QvdOutput> output; // written, not yet renamed
    bool opened = false;

    ~State()
    {
        if (spill >= 0)
            ::close(spill);
    }

    // Copies t to where it stays put, for the views in TextIndex. A text that does not fit in the
    // current chunk starts a new one of 1 MiB, or of its own size if that is more, and the old
    // chunk's remainder goes unused.
    std::string_view keep(std::string_view t)
    {
        if (t.size() > arenaLeft) {
            const size_t size = std::max<size_t>(t.size(), 1 << 20);
            arena.push_back(std::make_unique<char[]>(size));
            arenaAt = arena.back().get();
            arenaLeft = size;
        }
        std::memcpy(arenaAt, t.data(), t.size());
        const std::string_view kept(arenaAt, t.size());
        arenaAt += t.size();
        arenaLeft -= t.size();
        return kept;
    }

    // Moves every block to the temporary file: rows there come before rows
    // in memory.
    bool spillBlocks(QString *error)
    {
        if (spill < 0) {
            QByteArray name = QFile::encodeName(QFileInfo(target).absolutePath() + QLatin1String("/.qvd-rows-XXXXXX"));
            spill = ::mkstemp(name.data());
            if (spill < 0) {
                *error = QStringLiteral("cannot create a temporary file beside '%1': %2").arg(target, systemError());
                return false;
            }
            // Unnamed from the start: nothing is left behind, whatever ends the run.
            ::unlink(name.constData());
        }
        for (const std::vector<uint32_t> &block : blocks) {
            const char *p = reinterpret_cast<const char *>(block.data());
            size_t left = block.size() * sizeof(uint32_t);
            while (left > 0) {
                const ssize_t w = ::write(spill, p, left);
                if (w < 0 && errno == EINTR)
                    continue;
                // A write that takes nothing counts as a failure too, or the loop could spin.
                if (w <= 0) {
                    *error = QStringLiteral("cannot write the temporary rows beside '%1': %2").arg(target, systemError());
                    return false;
                }
                p += w;
                left -= size_t(w);
            }
            spilledCells += int64_t(block.size());
        }
        blocks.clear();
        return true;
    }

    // The symbol number of v, or full when it would be a new one past the
    // limit of symbols.
    static constexpr uint32_t full = UINT32_MAX;
    // A new value's bytes are appended to the symbol table. Numbers and duals share one index and
    // are found by number alone, so the first one seen settles the type and text: after a dual 5
    // with the text "five", a plain 5 gets that same symbol.
    uint32_t symbolOf(Field &f, const QvdValue &v)
    {
        if (v.kind == QvdValue::Text) {
            const uint64_t h = TextIndex::hash(v.text);
            const uint32_t known = f.texts.find(v.text, h);
            if (known != TextIndex::none)
                return known;
            if (f.count >= options.symbolLimit)
                return full;
            // A text takes a symbol number as well, after which n - runFirst would no longer give
            // the symbol of the numbers that follow. The run must end before the text is added.
            endRun(f);
            f.allNumeric = false;
            f.allInteger = false;
            f.symbols.push_back(4);
            f.symbols.insert(f.symbols.end(), v.text.begin(), v.text.end());
            f.symbols.push_back(0);
            f.texts.insert(keep(v.text), h, f.count);
            return f.count++;
        }
        const double n = v.number == 0 ? 0.0 : v.number; // -0 and 0 are one value
        const uint64_t key = numberKey(n);
        bool indexed = true;
        // For 7, 8, 7, 9, 12: 7 starts the run as symbol 0, 8 extends it as 1, the second 7 gives
        // 7 - 7 = 0, and 9 becomes 2. 12 lies 5 past the start but only 3 symbols exist, so endRun
        // puts 7, 8 and 9 into the index and 12 is added there as symbol 3.
        if (f.inRun) {
            const double k = n - f.runFirst;
            const bool whole32 = std::trunc(n) == n && n >= -2147483648.0 && n <= 2147483647.0;
            if (f.count == 0 && whole32) {
                f.runFirst = n;
                indexed = false;
            } else if (whole32 && k >= 0 && k < double(f.count)) {
                return uint32_t(k);
            } else if (whole32 && k == double(f.count)) {
                indexed = false;
            } else {
                endRun(f);
            }
        }
        if (indexed) {
            const uint32_t known = f.numbers.find(key);
            if (known != NumberIndex::none)
                return known;
        }
        // Known values have returned by now, so a full field still accepts the values it has.
        if (f.count >= options.symbolLimit)
            return full;
        f.allText = false;
        const bool dual = v.kind == QvdValue::Dual;
        // Decides between 4 and 8 bytes: 3000000000 is whole but beyond int32, so it is stored as
        // a double.
        const bool whole = std::trunc(n) == n && n >= -2147483648.0 && n <= 2147483647.0;
        if (whole) {
            const int32_t i = int32_t(n);
            // The type bytes are those of QvdSymbol::Type: IntText or Int here, DoubleText or
            // Double below.
            f.symbols.push_back(dual ? 5 : 1);
            const char *b = reinterpret_cast<const char *>(&i);
            f.symbols.insert(f.symbols.end(), b, b + 4);
        } else {
            f.allInteger = false;
            f.symbols.push_back(dual ? 6 : 2);
            const char *b = reinterpret_cast<const char *>(&n);
            f.symbols.insert(f.symbols.end(), b, b + 8);
        }
        if (dual) {
            f.symbols.insert(f.symbols.end(), v.text.begin(), v.text.end());
            f.symbols.push_back(0);
        }
        // During a run no find was made, so there is no slot to fill, and none is needed.
        if (indexed)
            f.numbers.insert(key, f.count);
        return f.count++;
    }

    static uint64_t numberKey(double n)
    {
        uint64_t key;
        std::memcpy(&key, &n, sizeof key);
        return key;
    }

    // Puts the run's numbers into the index: the symbols stop being one.
    static void endRun(Field &f)
    {
        if (!f.inRun)
            return;
        f.inRun = false;
        for (uint32_t k = 0; k < f.count; ++k) {
            const double n = f.runFirst + k == 0 ? 0.0 : f.runFirst + k;
            uint64_t key;
            std::memcpy(&key, &n, sizeof key);
            // Called for what it leaves behind: room in the table and the free slot that insert
            // fills.
            f.numbers.find(key);
            f.numbers.insert(key, k);
        }
    }
};

QvdWriter::QvdWriter() = default;
QvdWriter::~QvdWriter() = default;

bool QvdWriter::open(const QString &target, const QString &tableName, std::vector<QvdColumn> columns,
                     const QvdWriterOptions &options, QString *error)
{
    // An earlier State is dropped with its rows and any uncommitted output. No file is made yet;
    // write does that.
    d = std::make_unique<State>();
    d->target = target;
    d->tableName = tableName;
    d->options = options;
    for (QvdColumn &c : columns) {
        State::Field f;
        f.column = std::move(c);
        d->fields.push_back(std::move(f));
    }
    d->opened = true;
    (void)error;
    return true;
}

// values must hold one entry per field. A row is taken whole or not at all: when a value is
// refused, the cells already added are cut off again, though symbols that earlier columns added
// stay in their tables.
bool QvdWriter::addRow(const QvdValue *values, QString *error)
{
    State &s = *d;
    const size_t n = s.fields.size();
    // A block gets its capacity when it is made and no row goes past it, so its cells are never
    // reallocated.
    if (s.blocks.empty() || s.blocks.back().size() + n > s.blocks.back().capacity()) {
        // Blocks start small (a table split into many files has many
        // writers) and double up to 1 MiB or the budget.
        const size_t largest = std::max<size_t>(1, std::min<size_t>(size_t(1) << 20, s.options.memoryBudget) /
                                                       (sizeof(uint32_t) * std::max<size_t>(n, 1)));
        // With 10 columns a row takes 40 bytes, so largest is 1048576 / 40 = 26214 rows if the
        // budget allows it. The blocks then hold 1024, 2048, 4096, 8192, 16384 and from there on
        // 26214 rows.
        s.blockRows = s.blockRows == 0 ? std::min<size_t>(largest, 1024) : std::min(largest, s.blockRows * 2);
        size_t inMemory = 0;
        for (const std::vector<uint32_t> &b : s.blocks)
            inMemory += b.capacity() * sizeof(uint32_t);
        // Reserved room is weighed against the budget, not the cells in use. With no block in
        // memory there is nothing to spill, so one block is made even if it alone passes the
        // budget.
        if (inMemory + s.blockRows * n * sizeof(uint32_t) > s.options.memoryBudget && !s.blocks.empty() &&
            !s.spillBlocks(error))
            return false;
        s.blocks.emplace_back();
        s.blocks.back().reserve(std::max<size_t>(s.blockRows * n, 1));
    }
    std::vector<uint32_t> &block = s.blocks.back();
    const size_t start = block.size();
    for (size_t c = 0; c < n; ++c) {
        State::Field &f = s.fields[c];
        const QvdValue &v = values[c];
        // NaN becomes a null, even in a dual that has a text; infinities stay numbers.
        if (v.kind == QvdValue::Null || (v.kind != QvdValue::Text && std::isnan(v.number))) {
            f.anyNull = true;
            block.push_back(0);
            continue;
        }
        // A text in the symbol table ends at its first 0 byte, so one inside it would cut it short
        // and put the symbols after it out of step.
        if (v.kind != QvdValue::Number && std::memchr(v.text.data(), 0, v.text.size())) {
            block.resize(start); // the row is not taken
            *error = QStringLiteral("column '%1', row %2: the text holds a NUL byte, which a QVD file cannot store")
                         .arg(f.column.name)
                         .arg(s.rows + 1);
            return false;
        }
        const uint32_t symbol = s.symbolOf(f, v);
        if (symbol == State::full) {
            block.resize(start);
            *error = QStringLiteral("column '%1', row %2: a field of a QVD file holds at most %3 distinct values")
                         .arg(f.column.name)
                         .arg(s.rows + 1)
                         .arg(s.options.symbolLimit);
            return false;
        }
        block.push_back(symbol + 1);
    }
    ++s.rows;
    return true;
}

// Enters values without a row, in the order given, so a call before the first row settles their
// symbol numbers. Known values add nothing. The symbols count towards the field's width and tags
// even if no row uses them.
void QvdWriter::addSymbols(int column, const std::vector<QvdValue> &values)
{
    State::Field &f = d->fields[size_t(column)];
    for (const QvdValue &v : values)
        if (v.kind != QvdValue::Null)
            d->symbolOf(f, v);
}

QString QvdWriter::target() const
{
    return d ? d->target : QString();
}

int64_t QvdWriter::rowCount() const
{
    return d ? d->rows : 0;
}

// Counts reserved room, as addRow does for the budget; the symbol tables and spilled rows are not
// included.
size_t QvdWriter::indexBytesInMemory() const
{
    size_t bytes = 0;
    if (d)
        for (const std::vector<uint32_t> &b : d->blocks)
            bytes += b.capacity() * sizeof(uint32_t);
    return bytes;
}

bool QvdWriter::spilled() const
{
    return d && d->spill >= 0;
}

bool QvdWriter::finish(QString *error)
{
    // commit runs only after a complete write, so a partial file does not get the target's name.
    return write(error) && commit(error);
}

bool QvdWriter::commit(QString *error)
{
    if (!d->output) {
        *error = QStringLiteral("nothing was written to commit");
        return false;
    }
    const bool ok = d->output->commit(error);
    // The output is dropped even when commit failed, so another attempt has to call write again.
    d->output.reset();
    return ok;
}

void QvdWriter::discard()
{
    d->output.reset(); // removes the temporary file
}

bool QvdWriter::write(QString *error)
{
    State &s = *d;
    const size_t n = s.fields.size();
    std::vector<int> needs(n);
    for (size_t c = 0; c < n; ++c) {
        const State::Field &f = s.fields[c];
        // The largest stored number sets the width. Three symbols without nulls store 0 to 2 and
        // need 2 bits; with nulls they store 2 to 4 and need 3. A field of nulls only is passed on
        // as -1, one without any values as 0.
        if (f.count == 0)
            needs[c] = f.anyNull ? -1 : 0;
        else
            needs[c] = bitLength(uint64_t(f.count) - 1 + (f.anyNull ? 2 : 0));
    }
    int recordSize = 1;
    const std::vector<QvdBitField> layout = qvdLayout(needs, &recordSize);

    QByteArray h = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n <QvdTableHeader>\r\n";
    const QString created = s.options.createUtcTime.isEmpty()
                                ? QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                                : s.options.createUtcTime;
    element(h, 3, "QvBuildNo", "50689");
    element(h, 3, "CreatorDoc", "");
    element(h, 3, "CreateUtcTime", created.toUtf8());
    element(h, 3, "SourceCreateUtcTime", "");
    element(h, 3, "SourceFileUtcTime", "");
    element(h, 3, "SourceFileSize", "-1");
    element(h, 3, "StaleUtcTime", "");
    element(h, 3, "TableName", xmlText(s.tableName));
    h += "   <Fields>\r\n";
    // Offsets count from the first byte after the header, so the header's own length need not be
    // known. Symbol tables of 50 and 30 bytes lie at 0 and 50, and the records at 80.
    int64_t symbolOffset = 0;
    for (size_t c = 0; c < n; ++c) {
        const State::Field &f = s.fields[c];
        const QvdNumberFormat &nf = f.column.format;
        h += "     <QvdFieldHeader>\r\n";
        element(h, 7, "FieldName", xmlText(f.column.name));
        element(h, 7, "BitOffset", QByteArray::number(layout[c].bitOffset));
        element(h, 7, "BitWidth", QByteArray::number(layout[c].bitWidth));
        element(h, 7, "Bias", f.anyNull ? "-2" : "0");
        h += "       <NumberFormat>\r\n";
        element(h, 9, "Type", nf.type);
        element(h, 9, "nDec", QByteArray::number(nf.nDec));
        element(h, 9, "UseThou", nf.useThou ? "1" : "0");
        element(h, 9, "Fmt", xmlText(nf.fmt));
        element(h, 9, "Dec", xmlText(nf.dec));
        element(h, 9, "Thou", xmlText(nf.thou));
        h += "       </NumberFormat>\r\n";
        element(h, 7, "NoOfSymbols", QByteArray::number(f.count));
        element(h, 7, "Offset", QByteArray::number(symbolOffset));
        element(h, 7, "Length", QByteArray::number(qint64(f.symbols.size())));
        element(h, 7, "Comment", "");
        QByteArray tags;
        // With keepTags the column's own list is written, even an empty one, and the values are
        // not consulted.
        if (f.column.keepTags) {
            for (const QString &t : f.column.tags)
                tags += "         <String>" + xmlText(t) + "</String>\r\n";
        } else {
            tags = qvdTags(f.count > 0, f.allText, f.allNumeric, f.allInteger, f.column.temporal);
        }
        if (tags.isEmpty())
            element(h, 7, "Tags", "");
        else
            h += "       <Tags>\r\n" + tags + "       </Tags>\r\n";
        h += "     </QvdFieldHeader>\r\n";
        symbolOffset += int64_t(f.symbols.size());
    }
    h += "   </Fields>\r\n";
    element(h, 3, "Compression", "");
    element(h, 3, "RecordByteSize", QByteArray::number(recordSize));
    element(h, 3, "NoOfRecords", QByteArray::number(qint64(s.rows)));
    element(h, 3, "Offset", QByteArray::number(qint64(symbolOffset)));
    element(h, 3, "Length", QByteArray::number(qint64(s.rows) * recordSize));
    element(h, 3, "Lineage", "");
    element(h, 3, "Comment", "");
    element(h, 3, "EncryptionInfo", "");
    element(h, 3, "TableTags", "");
    element(h, 3, "ProfilingData", "");
    h += " </QvdTableHeader>\r\n";
    // This zero byte ends the XML. The symbol tables must follow at once and in field order, as
    // the offsets were added up that way.
    h += '\0';

    // Held in the State, so that the file stays open for commit or discard after this method
    // returns.
    s.output = std::make_unique<QvdOutput>();
    QvdOutput &out = *s.output;
    // No input is named: stat fails on the empty path, so the test for replacing the input does
    // not apply.
    if (!out.open(s.target, QString(), error))
        return false;
    if (!out.write(h.constData(), size_t(h.size()), error))
        return false;
    for (const State::Field &f : s.fields)
        if (!f.symbols.empty() && !out.write(f.symbols.data(), f.symbols.size(), error))
            return false;

    // Records: each field's stored index at its bit offset, little-endian.
    std::vector<bool> nullable(n);
    for (size_t c = 0; c < n; ++c)
        nullable[c] = s.fields[c].anyNull;
    const QvdRecordPacker packer(layout, nullable, recordSize);
    // About 1 MiB of records at a time: with records of 12 bytes, 1048576 / 12 = 87381 rows. A
    // longer record than that still gets a chunk of one row.
    const int64_t perChunk = std::max<int64_t>(1, (int64_t(1) << 20) / recordSize);
    std::vector<char> records(size_t(perChunk * recordSize));
    auto pack = [&](const uint32_t *cell, int64_t count) { packer.pack(cell, count, records.data()); };
    auto packAndWrite = [&](const uint32_t *cell, int64_t count) {
        for (int64_t done = 0; done < count;) {
            const int64_t take = std::min(perChunk, count - done);
            pack(cell + done * int64_t(n), take);
            if (!out.write(records.data(), size_t(take * recordSize), error))
                return false;
            done += take;
        }
        return true;
    };
    // Handled before the divisions by n below. Without fields pack reads no cells, so nullptr will
    // do.
    if (n == 0) {
        // Records without fields are one zero byte each.
        for (int64_t r = 0; r < s.rows; r += perChunk)
            if (!packAndWrite(nullptr, std::min(perChunk, s.rows - r)))
                return false;
        return true;
    }
    std::vector<uint32_t> spilled;
    int64_t spilledRows = s.spilledCells / int64_t(n);
    off_t spillAt = 0;
    // Spilled rows are older than those in the blocks, so they go first to keep the row order.
    while (spilledRows > 0) {
        const int64_t take = std::min(perChunk, spilledRows);
        spilled.resize(size_t(take) * n);
        size_t want = spilled.size() * sizeof(uint32_t);
        char *p = reinterpret_cast<char *>(spilled.data());
        while (want > 0) {
            // A read may bring less than asked for, so the offset moves by what came. pread leaves
            // the file's own position at the end, where spillBlocks appends.
            const ssize_t got = ::pread(s.spill, p, want, spillAt);
            if (got < 0 && errno == EINTR)
                continue;
            // A result of 0 means the file ended before all the counted cells were read.
            if (got <= 0) {
                *error = QStringLiteral("cannot read the temporary rows back: %1")
                             .arg(got < 0 ? systemError() : QStringLiteral("cut short"));
                return false;
            }
            p += got;
            want -= size_t(got);
            spillAt += got;
        }
        if (!packAndWrite(spilled.data(), take))
            return false;
        spilledRows -= take;
    }
    // Blocks hold whole rows, so the division leaves no remainder.
    for (const std::vector<uint32_t> &block : s.blocks)
        if (!packAndWrite(block.data(), int64_t(block.size() / n)))
            return false;
    return true;
}
