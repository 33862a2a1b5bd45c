#!/usr/bin/env python3
# Writes the small QVD fixtures of the qvd2qvx tests into this folder.
# Each is a QVD table built by hand: a header, the symbol tables, then the
# bit-packed index table.
import os
import random
import struct

here = os.path.dirname(os.path.abspath(__file__))


def symbol(kind, value=None, text=None):
    b = bytes([kind])
    if kind in (1, 5):
        b += struct.pack("<i", value)
    elif kind in (2, 6):
        b += struct.pack("<d", value)
    if kind >= 4:
        b += text + b"\0"
    return b


def qvd(name, fields, rows, table="t", edit=None):
    """fields: (name, symbols, bit width, bias); rows: symbol numbers per row
    (before the bias). edit(header) may damage the header text."""
    data = b""
    headers = []
    offset = 0
    for field in fields:
        fname, symbols, width, bias = field[:4]
        # A fifth element: the NumberFormat and Tags elements of the field.
        fmt = field[4] if len(field) > 4 else "<NumberFormat><Type>UNKNOWN</Type><Fmt></Fmt></NumberFormat>"
        table_bytes = b"".join(symbols)
        headers.append(
            "<QvdFieldHeader><FieldName>%s</FieldName><BitOffset>%d</BitOffset><BitWidth>%d</BitWidth>"
            "<Bias>%d</Bias>%s"
            "<NoOfSymbols>%d</NoOfSymbols><Offset>%d</Offset><Length>%d</Length></QvdFieldHeader>"
            % (fname, offset, width, bias, fmt, len(symbols), len(data), len(table_bytes)))
        data += table_bytes
        offset += width
    record_bytes = (offset + 7) // 8
    index = b""
    for row in rows:
        bits = 0
        shift = 0
        for (fname, symbols, width, bias, *_), n in zip(fields, row):
            bits |= n << shift
            shift += width
        index += bits.to_bytes(record_bytes, "little")
    header = ("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<QvdTableHeader><TableName>%s</TableName>"
              "<Fields>%s</Fields><RecordByteSize>%d</RecordByteSize><NoOfRecords>%d</NoOfRecords>"
              "<Offset>%d</Offset><Length>%d</Length></QvdTableHeader>\r\n"
              % (table, "".join(headers), record_bytes, len(rows), len(data), len(index)))
    if edit:
        header = edit(header)
    with open(os.path.join(here, name), "wb") as f:
        f.write(header.encode() + b"\0" + data + index)


def replace(old, new):
    return lambda h: h.replace(old, new, 1)


letters = [symbol(4, text=t) for t in (b"a", b"b", b"c", b"d")]
numbers = [symbol(1, v) for v in (10, 20, 30, 40)]
simple = [("letter", letters, 2, 0), ("number", numbers, 2, 0)]
simple_rows = [(i % 4, (i * 3) % 4) for i in range(8)]

# The largest bit offset: adding the width to it wraps.
qvd("bit_offset_huge.qvd", simple, simple_rows,
    edit=replace("<BitOffset>2</BitOffset>", "<BitOffset>9223372036854775807</BitOffset>"))
# The largest bit width, after a field of 2 bits.
qvd("bit_width_huge.qvd", simple, simple_rows,
    edit=lambda h: h.replace("<BitOffset>2</BitOffset><BitWidth>2</BitWidth>",
                             "<BitOffset>2</BitOffset><BitWidth>9223372036854775807</BitWidth>", 1))
# NoOfRecords lowered: the index table holds 8 records, the header says 5.
qvd("records_lowered.qvd", simple, simple_rows, edit=replace("<NoOfRecords>8</NoOfRecords>", "<NoOfRecords>5</NoOfRecords>"))

# Records of no bytes (every field has one symbol and no bits) and a count
# near 2^63: counting its rows must not overflow.
qvd("records_without_bytes.qvd", [("constant", [symbol(4, text=b"same")], 0, 0)], [(0,)] * 3,
    edit=replace("<NoOfRecords>3</NoOfRecords>", "<NoOfRecords>9223372036854775807</NoOfRecords>"))

# Doubles with a text of their own; many of these numbers do not survive
# being printed and parsed back by a parser that is not exact.
rng = random.Random(20261223)
doubles = [rng.random() for _ in range(200)] + [1e300 * rng.random() for _ in range(20)] + [-rng.random() * 1e-300 for _ in range(20)]
ratio = [symbol(6, v, b"%.1f%%" % (v * 100)) for v in doubles]
days = [symbol(5, 40000 + i, b"day %d" % i) for i in range(4)]
qvd("dual_numbers.qvd", [("ratio", ratio, 8, 0), ("day", days, 2, 0)],
    [(i, i % 4) for i in range(len(doubles))], table="duals")

# Plain numbers with the NumberFormat Qlik gives a date, a timestamp, a time
# and money, one without a format whose tags say it is a date, and one
# shown as it is.


def number_format(kind, fmt, n_dec="0", use_thou="0", dec="", thou="", tags=()):
    return ("<NumberFormat><Type>%s</Type><nDec>%s</nDec><UseThou>%s</UseThou><Fmt>%s</Fmt><Dec>%s</Dec>"
            "<Thou>%s</Thou></NumberFormat>%s" % (kind, n_dec, use_thou, fmt, dec, thou,
                                                 "<Tags>%s</Tags>" % "".join("<String>%s</String>" % t for t in tags)))


qvd("number_formats.qvd", [
    ("day", [symbol(1, 45047), symbol(1, 45048)], 1, 0, number_format("DATE", "YYYY-MM-DD")),
    ("at", [symbol(2, 45047.5975462962962963), symbol(2, 45048.25)], 1, 0,
     number_format("TIMESTAMP", "YYYY-MM-DD hh:mm:ss")),
    ("time", [symbol(2, 0.5975462962962963), symbol(2, 0.25)], 1, 0, number_format("TIME", "hh:mm:ss")),
    ("price", [symbol(2, 9.5), symbol(2, 1234.25)], 1, 0, number_format("MONEY", "#,##0.00 EUR", "2", "1", ".", ",")),
    ("tagged", [symbol(1, 45047), symbol(1, 45048)], 1, 0,
     number_format("UNKNOWN", "", tags=("$numeric", "$integer", "$timestamp", "$date"))),
    ("count", [symbol(1, 5), symbol(1, 6)], 1, 0, number_format("UNKNOWN", "")),
], [(0, 0, 0, 0, 0, 0), (1, 1, 1, 1, 1, 1)])
