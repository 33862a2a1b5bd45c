// qvd2qvx: converts a Qlik QVD file into a QVX file, the converter that
// readQVX runs.
//
//   qvd2qvx FILE.qvd             writes FILE.qvx beside it
//   qvd2qvx IN.qvd -o OUT.qvx
//   qvd2qvx --keep-duals ...     keeps number-and-text values as duals

#include "qvd_file.h"
#include "qvd_output.h"

#include "plugin/row_cells.h"
#include "plugin/text_number.h"
#include "qvx/qvx_output_file.h"

#include "tessaril/action_item.h"
#include "tessaril/main_ui.h"
#include "tessaril/one_row.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const char usage[] =
    "Usage: qvd2qvx [--keep-duals] FILE.qvd [-o OUT.qvx]\n"
    "Converts a Qlik QVD file into a QVX file: FILE.qvx beside it unless -o names another.\n"
    "Columns whose values are all numbers become number fields (integers where every value\n"
    "is a whole number from 0 to 4294967293), other columns text fields. With --keep-duals,\n"
    "a column of numbers that carry a text of their own (dates, formatted numbers) becomes a\n"
    "dual field, so that both parts are kept.\n"
    "Exit code 0 on success; otherwise a message on standard error and 1 (2 for bad arguments).\n";

// The owner of the output file: errors of the QVX writing code reach the
// log through it.
class Conversion : public ActionItem {
public:
    Conversion() : ActionItem(XMLNode(), nullptr) {}
    const char *getClassName() const override { return "qvd2qvx"; }
    QString getDescription() const override { return {}; }
    void saveParameters(QTextStream &) override {}
    void setRunRoutine() override {}
    ActionItem *createFromXML(const XMLNode &, GlobalParameters *) override { return nullptr; }
};

class StderrUI : public MainUI {
public:
    explicit StderrUI(QString file) : m_file(std::move(file)) {}
    void addLog(int level, const QString &text) override
    {
        if (level <= 2)
            std::fprintf(stderr, "qvd2qvx: %s: %s\n", m_file.toUtf8().constData(), text.trimmed().toUtf8().constData());
    }
    bool displayOutOfDiskSpace(const QString &, qint64, bool) override { return true; }

private:
    QString m_file;
};

QByteArray shortest(double d)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    return QByteArray(buf, r.ptr - buf);
}

// The number written out, as a QVD's text would show it if it were just that.
QByteArray numberText(const QvdSymbol &s)
{
    return s.type == QvdSymbol::Int || s.type == QvdSymbol::IntText ? QByteArray::number(s.i) : shortest(s.d);
}

// Whether bytes are well-formed UTF-8.
bool isUtf8(const char *p, size_t n)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    size_t i = 0;
    while (i < n) {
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

// A symbol's text as the QVX text fields write it: the text as it is when it
// is UTF-8; otherwise what reading it into a row cell makes of it.
QByteArray qvxText(const QByteArray &utf8)
{
    if (isUtf8(utf8.constData(), size_t(utf8.size())) || utf8.size() > (1 << 26))
        return utf8;
    std::vector<char> room(4 + size_t(utf8.size()) * 2);
    bool invalid = false;
    const char *cell = utf8ToTextCell(utf8.constData(), int(utf8.size()), room.data() + 4, invalid);
    const cells::TextView t = cells::readText(cell);
    std::vector<char16_t> units(size_t(t.count) + 1);
    std::memcpy(units.data(), t.units, size_t(t.count) * 2);
    QByteArray out(qsizetype(utf8Length(units.data(), t.count)) + 1, Qt::Uninitialized);
    out.truncate(toUtf8Bytes(units.data(), t.count, out.data()));
    return out;
}

// A cell in a field's own storage.
struct CellStore {
    std::vector<char> bytes;
    std::vector<size_t> offsets;
    const char *cell(size_t i) const { return bytes.data() + offsets[i]; }
    void add(const void *data, size_t n)
    {
        offsets.push_back(bytes.size());
        const char *p = static_cast<const char *>(data);
        bytes.insert(bytes.end(), p, p + n);
    }
    void addText(const QByteArray &utf8)
    {
        std::vector<char> room(4 + size_t(utf8.size()) * 2);
        bool invalid = false;
        char *start = utf8ToTextCell(utf8.constData(), int(utf8.size()), room.data() + 4, invalid);
        int n = 0;
        const uint32_t L = cells::readPrefix(start, &n);
        add(start, size_t(n) + size_t(L - 1) * 2);
    }
};

// The field bytes of a dual symbol, made once: the special flag 5 (int32)
// or 6 (double), the number as the file stored it, then its text and a 0
// byte. Parsing the number back out of a text would change some doubles in
// their last digit.
QByteArray dualBytes(const QvdSymbol &s, bool integer)
{
    QByteArray b;
    if (integer) {
        b += char(5);
        b.append(reinterpret_cast<const char *>(&s.i), 4);
    } else {
        b += char(6);
        const double d = s.number();
        b.append(reinterpret_cast<const char *>(&d), 8);
    }
    if (s.hasText())
        b += qvxText(s.text);
    b += '\0';
    return b;
}

// A column whose cells hold their field bytes, after a 4-byte count.
int writeFieldBytes(QvxOutputFile &f, const char *cell)
{
    uint32_t n;
    std::memcpy(&n, cell, 4);
    if (f.end - f.pos < qint64(n))
        return f.noRoom();
    std::memcpy(f.pos, cell + 4, n);
    f.pos += n;
    return 0;
}

struct Column {
    QvxColumnKind kind = QvxColumnKind::Plain;
    int meta = cells::metaText;
    CellStore store;
    const char *missing = nullptr;
    QvxColumnWriter writer = nullptr;
};

// Chooses the field of a column from its symbols and makes one cell per symbol.
void prepare(const std::vector<QvdSymbol> &symbols, bool keepDuals, Column *c)
{
    bool numeric = true;      // every symbol a number, its text (if any) just that number
    bool allNumbers = true;   // every symbol has a number
    bool whole = true;        // ... and it is a whole number that an integer field holds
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
    if (numeric) {
        c->meta = whole && !symbols.empty() ? cells::metaInteger : cells::metaFloat;
        for (const QvdSymbol &s : symbols) {
            if (c->meta == cells::metaInteger) {
                const uint32_t v = uint32_t(s.number());
                c->store.add(&v, 4);
            } else {
                const double v = s.number();
                c->store.add(&v, 8);
            }
        }
        c->missing = cells::missingNumberCell();
        return;
    }
    c->meta = cells::metaText;
    c->missing = cells::missingTextCell();
    if (keepDuals && allNumbers) {
        c->kind = anyDouble || !anyInt ? QvxColumnKind::DualDoubleString : QvxColumnKind::DualIntString;
        auto add = [c](const QByteArray &bytes) {
            const uint32_t n = uint32_t(bytes.size());
            c->store.add(&n, 4);
            c->store.bytes.insert(c->store.bytes.end(), bytes.begin(), bytes.end());
        };
        for (const QvdSymbol &s : symbols)
            add(dualBytes(s, c->kind == QvxColumnKind::DualIntString));
        add(QByteArray(1, '\0')); // a missing value: the special flag 0
        c->missing = c->store.cell(symbols.size());
        c->writer = &writeFieldBytes;
        return;
    }
    for (const QvdSymbol &s : symbols)
        c->store.addText(s.hasText() ? s.text : numberText(s));
}

int fail(const QString &file, const QString &why)
{
    std::fprintf(stderr, "qvd2qvx: %s: %s\n", file.toUtf8().constData(), why.toUtf8().constData());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    bool keepDuals = false;
    QString in, out;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (a == QLatin1String("--keep-duals")) {
            keepDuals = true;
        } else if (a == QLatin1String("-o") && i + 1 < args.size()) {
            out = args[++i];
        } else if (in.isEmpty() && !a.startsWith(QLatin1String("-"))) {
            in = a;
        } else {
            std::fprintf(stderr, "qvd2qvx: unexpected argument '%s'\n%s", a.toUtf8().constData(), usage);
            return 2;
        }
    }
    if (in.isEmpty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (out.isEmpty())
        out = in.left(in.size() - 1) + QLatin1Char('x');
    if (QFileInfo(out).absoluteFilePath() == QFileInfo(in).absoluteFilePath())
        return fail(in, QStringLiteral("the output would replace the input; name it with -o"));

    StderrUI ui(in);
    MainUI::setInstance(&ui);
    QvdFile qvd;
    QString error;
    if (!qvd.open(in, &error))
        return fail(in, error);

    const size_t n = qvd.fields.size();
    std::vector<Column> columns(n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<QvdSymbol> symbols;
        if (!qvd.readSymbols(int(i), &symbols, &error))
            return fail(in, error);
        prepare(symbols, keepDuals, &columns[i]);
    }

    QvdOutput output;
    if (!output.open(out, in, &error))
        return fail(in, error);

    Conversion owner;
    QvxOutputSettings settings;
    settings.action = &owner;
    settings.fileName = output.temporaryName();
    settings.tableName = qvd.tableName;
    for (size_t i = 0; i < n; ++i) {
        const QvdField &f = qvd.fields[i];
        const Column &c = columns[i];
        const bool dated = f.formatType == "DATE" || f.formatType == "TIME" || f.formatType == "TIMESTAMP";
        const bool carriesNumber = c.meta != cells::metaText || c.kind != QvxColumnKind::Plain;
        settings.fieldsText += qvxFieldHeader(f.name, c.kind, c.meta, qvxXmlEscape(f.format),
                                              dated && carriesNumber ? f.formatType.constData() : nullptr);
        settings.writers.push_back(c.writer ? c.writer : chooseQvxColumnWriter(c.kind, c.meta));
    }
    settings.fieldsText += "</Fields></QvxTableHeader>";
    settings.fieldsText += '\0';

    QvxOutputFile file(&settings);
    if (file.openQvxFile(QString()))
        return 1;
    OneRow row;
    row.setNumberOfColumns(int(n));
    char **cellsOfRow = row.getAllColForWrite();
    bool writeFailed = false;
    const bool read = qvd.readRows(
        [&](const std::vector<qint64> &indices) {
            for (size_t i = 0; i < n; ++i)
                cellsOfRow[i] = const_cast<char *>(indices[i] < 0 ? columns[i].missing
                                                                  : columns[i].store.cell(size_t(indices[i])));
            writeFailed = file.writeRecord(row);
            return !writeFailed;
        },
        &error);
    if (!read)
        return fail(in, error);
    if (writeFailed || file.closeQvxFile())
        return 1;
    if (!output.commit(&error))
        return fail(in, error);
    return 0;
}
