// Rows of the Hyper engine library: values set one by one into a row of a
// definition's columns, then appended to a table's COPY.

#include "hyper_extract_p.h"

#include <new>

using namespace extract;

namespace {

// The cell of a column that takes values of this type; null and the reason
// otherwise.
Cell *cellOf(TAB_HANDLE row, int column, int32_t type, TAB_RESULT *why)
{
    auto *r = handles().get<Row>(row, Kind::Row);
    if (!r || column < 0 || size_t(column) >= r->cells.size()) {
        *why = BadArgument;
        return nullptr;
    }
    // The match is exact, with no conversion: an integer set into a Double column gives WrongType.
    // The reason is written only on failure, so callers read it only when the result is null.
    if (r->types[size_t(column)] != type) {
        *why = WrongType;
        return nullptr;
    }
    return &r->cells[size_t(column)];
}

// The usual Gregorian rule, used for all years: 2000 and 0 are leap years, 1900 is not. A
// remainder of zero is zero for negative years too, so -4712 also counts as one.
bool leapYear(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The engine's dates start in 4713 BC; its timestamps end in 294276.
bool validDate(int year, int month, int day)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years count with a year 0, so 4713 BC is -4712. The month is checked here because it is an
    // index into the table below.
    if (year < -4712 || year > 294276 || month < 1 || month > 12 || day < 1)
        return false;
    // The bool adds one day in a leap February: 28 + 1 allows 29 February 2000, while 28 + 0
    // refuses it for 1900.
    return day <= days[month - 1] + (month == 2 && leapYear(year));
}

bool failed(hyper_error_t *e)
{
    if (!e)
        return false;
    hyper_error_destroy(e);
    return true;
}

// The table's COPY, opened at its first insert; another table's COPY on
// the same connection ends (committed) first, as one connection runs one.
bool startInserts(Table *t)
{
    if (t->inserter)
        return true;
    Extract *x = t->extract;
    // Inserting into A, then B, then A again thus makes three COPYs, so grouping rows by table is
    // cheaper. If A is broken, its COPY is dropped here and the first insert into B fails; the
    // next one finds no COPY open and can start.
    if (x->inserting && x->inserting != t && !finishInserts(x->inserting, true))
        return false;
    if (failed(hyper_create_inserter(x->connection, t->definition, &t->inserter)))
        return false;
    if (failed(hyper_create_inserter_buffer(t->inserter, t->definition, nullptr, &t->buffer))) {
        // An inserter without a buffer must not stay: the first test of this function would take
        // it for an open COPY, and the insert would then use a null buffer.
        hyper_close_inserter(t->inserter, false);
        t->inserter = nullptr;
        return false;
    }
    x->inserting = t;
    return true;
}

// The cell's kind, not the column's type, picks the call. The error goes back to the caller, which
// has to pass it to failed to free it.
hyper_error_t *add(hyper_inserter_buffer_t *b, const Cell &c)
{
    switch (c.kind) {
    case Cell::Int:
    // A timestamp is already encoded as one 64-bit number when it is set, so it goes out like an
    // integer.
    case Cell::Stamp:
        return hyper_inserter_buffer_add_int64(b, c.integer);
    case Cell::Real:
        return hyper_inserter_buffer_add_double(b, c.real);
    case Cell::Text:
        // The bytes go out with their length, so an empty text stays an empty text and does not
        // become null.
        return hyper_inserter_buffer_add_binary(b, reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size());
    case Cell::Day:
        return hyper_inserter_buffer_add_date(b, c.year, c.month, c.day);
    default:
        return hyper_inserter_buffer_add_null(b);
    }
}

} // namespace

extern "C" {

TAB_RESULT TabRowCreate(TAB_HANDLE *row, TAB_HANDLE definition)
{
    return guarded([&]() -> TAB_RESULT {
        if (!row)
            return BadArgument;
        *row = nullptr;
        auto *d = handles().get<Definition>(definition, Kind::Definition);
        if (!d || d->columns.empty())
            return BadArgument;
        auto *r = new (std::nothrow) Row;
        if (!r)
            return NoMemory;
        // The types are copied, so the row stays usable after its definition is closed, and
        // columns added to the definition later do not appear in it.
        for (const Column &c : d->columns)
            r->types.push_back(c.type);
        r->cells.resize(r->types.size());
        *row = handles().add(Kind::Row, r);
        if (!*row) {
            delete r;
            return NoMemory;
        }
        return Success;
    });
}

TAB_RESULT TabRowClose(TAB_HANDLE row)
{
    return guarded([&]() -> TAB_RESULT {
        Object *r = handles().take(row, Kind::Row);
        if (!r)
            return BadArgument;
        delete r;
        return Success;
    });
}

TAB_RESULT TabRowSetNull(TAB_HANDLE row, int column)
{
    return guarded([&]() -> TAB_RESULT {
        auto *r = handles().get<Row>(row, Kind::Row);
        if (!r || column < 0 || size_t(column) >= r->cells.size())
            return BadArgument;
        // Works for a column of any type, Unsupported included. The old value stays in the cell
        // but is not read, since the kind decides.
        r->cells[size_t(column)].kind = Cell::Null;
        return Success;
    });
}

TAB_RESULT TabRowSetInteger(TAB_HANDLE row, int column, int32_t value)
{
    return guarded([&]() -> TAB_RESULT {
        TAB_RESULT why;
        Cell *c = cellOf(row, column, Integer, &why);
        if (!c)
            return why;
        c->kind = Cell::Int;
        c->integer = value;
        return Success;
    });
}

TAB_RESULT TabRowSetDouble(TAB_HANDLE row, int column, double value)
{
    return guarded([&]() -> TAB_RESULT {
        TAB_RESULT why;
        Cell *c = cellOf(row, column, Double, &why);
        if (!c)
            return why;
        c->kind = Cell::Real;
        c->real = value;
        return Success;
    });
}

TAB_RESULT TabRowSetString(TAB_HANDLE row, int column, TableauConstString value)
{
    return guarded([&]() -> TAB_RESULT {
        TAB_RESULT why;
        Cell *c = cellOf(row, column, UnicodeString, &why);
        if (!c)
            return why;
        if (!value)
            return BadArgument;
        // appendUtf8 adds to the end, so without this, "b" set after "a" would give "ab".
        c->text.clear();
        appendUtf8(c->text, value, length16(value));
        c->kind = Cell::Text;
        return Success;
    });
}

TAB_RESULT TabRowSetSpatial(TAB_HANDLE row, int column, const char *value)
{
    return guarded([&]() -> TAB_RESULT {
        TAB_RESULT why;
        Cell *c = cellOf(row, column, Spatial, &why);
        if (!c)
            return why;
        if (!value)
            return BadArgument;
        // Well-known text is ASCII; the engine parses it when the rows are committed.
        for (const char *p = value; *p; ++p)
            if (static_cast<unsigned char>(*p) >= 0x80)
                return BadArgument;
        c->text.assign(value);
        c->kind = Cell::Text;
        return Success;
    });
}

TAB_RESULT TabRowSetDate(TAB_HANDLE row, int column, int year, int month, int day)
{
    return guarded([&]() -> TAB_RESULT {
        TAB_RESULT why;
        Cell *c = cellOf(row, column, Date, &why);
        if (!c)
            return why;
        // The date is checked before the cell is touched, so a refused one leaves the earlier
        // value in place. The checked ranges also make the casts to int16_t below exact.
        if (!validDate(year, month, day))
            return BadArgument;
        c->kind = Cell::Day;
        c->year = year;
        c->month = int16_t(month);
        c->day = int16_t(day);
        return Success;
    });
}

TAB_RESULT TabRowSetDateTime(TAB_HANDLE row, int column, int year, int month, int day, int hour, int minute, int second,
                             int millisecond)
{
    return guarded([&]() -> TAB_RESULT {
        TAB_RESULT why;
        Cell *c = cellOf(row, column, DateTime, &why);
        if (!c)
            return why;
        // Hour 24 and second 60 are refused, so a leap second cannot be stored.
        if (!validDate(year, month, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
            second > 59 || millisecond < 0 || millisecond > 999)
            return BadArgument;
        const uint32_t jd = hyper_encode_date({year, int16_t(month), int16_t(day)});
        // The engine's time has microseconds, hence the factor: 250 milliseconds become 250000.
        const uint64_t time = hyper_encode_time({int8_t(hour), int8_t(minute), int8_t(second), millisecond * 1000});
        c->kind = Cell::Stamp;
        // Whole days times the microseconds of a day (24 * 3600 * 1000000), plus the time of day.
        // For 01:00:00.250 the second part is 3600250000.
        c->integer = int64_t(jd) * 86400000000LL + int64_t(time);
        return Success;
    });
}

TAB_RESULT TabTableInsert(TAB_HANDLE table, TAB_HANDLE row)
{
    return guarded([&]() -> TAB_RESULT {
        auto *t = handles().get<Table>(table, Kind::Table);
        auto *r = handles().get<Row>(row, Kind::Row);
        if (!t || !r)
            return BadArgument;
        // Count and types must agree position by position; names are not compared. This comes
        // before the COPY is opened, so a row that does not fit leaves the table as it was.
        if (r->types.size() != t->columns.size())
            return WrongType;
        for (size_t i = 0; i < r->types.size(); ++i)
            if (r->types[i] != t->columns[i].type)
                return WrongType;
        // Once broken, a table refuses all further rows. A failure to start the COPY does not
        // break it, so the same row can be tried again.
        if (t->broken || !startInserts(t))
            return EngineFailed;
        for (Cell &c : r->cells) {
            if (failed(add(t->buffer, c))) {
                // Part of a row went out: the table's rows can no longer be committed.
                t->broken = true;
                return EngineFailed;
            }
            // Without this reset, a column left unset in the next row would repeat the value of
            // this one.
            c.kind = Cell::Null;
        }
        // The values are in the buffer now, not yet in the file; an error in them may show only
        // when the COPY ends.
        return Success;
    });
}

} // extern "C"
