#!/usr/bin/env python3
# Writes the small QVX fixtures of the readQVX tests into this folder.
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
NN = "<NullRepresentation>QVX_NULL_NEVER</NullRepresentation>"


def qvx(name, fields, data, separators=True, block=0):
    f = "".join("<QvxFieldHeader><FieldName>%s</FieldName>%s</QvxFieldHeader>" % x for x in fields)
    header = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><QvxTableHeader><TableName>t</TableName>"
              "<UsesSeparatorByte>%s</UsesSeparatorByte><BlockSize>%d</BlockSize><Fields>%s</Fields>"
              "</QvxTableHeader>" % ("true" if separators else "false", block, f))
    with open(os.path.join(here, name), "wb") as out:
        out.write(header.encode() + b"\0" + data)


u32 = ("n", "<Type>QVX_UNSIGNED_INTEGER</Type><ByteWidth>4</ByteWidth>" + NN)
real = ("x", "<Type>QVX_IEEE_REAL</Type><ByteWidth>8</ByteWidth>" + NN)
dual = ("d", "<Type>QVX_QV_DUAL</Type>" + NN)
counted = ("s", "<Type>QVX_TEXT</Type><Extent>QVX_COUNTED</Extent><ByteWidth>4</ByteWidth>" + NN)

rows = b"".join(b"\x1e" + struct.pack("<Id", i, i / 4) for i in range(3))
qvx("cut_before_end.qvx", [u32, real], rows)
qvx("token_block_size.qvx", [u32, real], rows + b"\x1c", block=1)
qvx("no_fields.qvx", [], b"\x1e\x1e\x1e\x1c")
qvx("dual_texts.qvx", [dual],
    b"\x1e\x06" + struct.pack("<d", 19104) + b"19104\0"
    + b"\x1e\x06" + struct.pack("<d", -73.913447) + b"-73.913447\0"
    + b"\x1e\x05" + struct.pack("<i", 7) + b"seven\0"
    + b"\x1e\x06" + struct.pack("<d", 12) + b"12abc\0\x1c")
qvx("huge_count.qvx", [counted], b"\x1e" + struct.pack("<I", 0x7FFFFFFF) + b"abc" * 100)

# Duals behind a null flag, in the two layouts that writers use: a null
# byte (0: a value follows, 1: null) before the dual's own flag, or the
# dual's flag alone (its 0 is the null). The same five records in each;
# the first ones (flags 0 and 1) read either way, later ones settle it.
NSD = "<NullRepresentation>QVX_NULL_FLAG_SUPPRESS_DATA</NullRepresentation>"
zt = ("name", "<Type>QVX_TEXT</Type><Extent>QVX_ZERO_TERMINATED</Extent>" + NSD)
duals = [("amount", "<Type>QVX_QV_DUAL</Type>" + NSD), ("day", "<Type>QVX_QV_DUAL</Type>" + NSD)]
values = [
    ("null and int", None, (1, struct.pack("<i", 42))),
    ("int and null", (1, struct.pack("<i", -7)), None),
    ("double and text", (6, struct.pack("<d", 0.08) + b"8.00%\0"), (5, struct.pack("<i", 45047) + b"2023-05-01\0")),
    ("double", (2, struct.pack("<d", 2.5)), (4, b"none\0")),
    ("text only", (4, b"n/a\0"), (6, struct.pack("<d", 0.5975462962962963) + b"14:20:28\0")),
]


def dual_field(value, null_byte):
    if value is None:
        return b"\x01" if null_byte else b"\x00"
    flag, rest = value
    return (b"\x00" if null_byte else b"") + bytes([flag]) + rest


def dual_records(null_byte, separators):
    out = b""
    for name, a, b in values:
        out += (b"\x1e" if separators else b"") + b"\x00" + name.encode() + b"\0"
        out += dual_field(a, null_byte) + dual_field(b, null_byte)
    return out + (b"\x1c" if separators else b"")


qvx("duals_null_byte.qvx", [zt] + duals, dual_records(True, True))
qvx("duals_no_null_byte.qvx", [zt] + duals, dual_records(False, True))
qvx("duals_no_null_byte_no_separators.qvx", [zt] + duals, dual_records(False, False), separators=False)

# Numbers and counts stored most significant byte first, as a field's
# BigEndian element announces; texts are as in any other file.
BE = "<BigEndian>true</BigEndian>"
big = [
    ("r8", "<Type>QVX_IEEE_REAL</Type><ByteWidth>8</ByteWidth>" + NSD + BE),
    ("r4", "<Type>QVX_IEEE_REAL</Type><ByteWidth>4</ByteWidth>" + NN + BE),
    ("u2", "<Type>QVX_UNSIGNED_INTEGER</Type><ByteWidth>2</ByteWidth>" + NN + BE),
    ("s4", "<Type>QVX_SIGNED_INTEGER</Type><ByteWidth>4</ByteWidth><FixPointDecimals>2</FixPointDecimals>" + NN + BE),
    ("u8", "<Type>QVX_UNSIGNED_INTEGER</Type><ByteWidth>8</ByteWidth>" + NN + BE),
    ("item_name", "<Type>QVX_TEXT</Type><Extent>QVX_COUNTED</Extent><ByteWidth>2</ByteWidth>" + NN + BE),
    ("dual", "<Type>QVX_QV_DUAL</Type>" + NN + BE),
]
big_rows = [
    (b"\x00" + struct.pack(">d", 1234.5), struct.pack(">f", 0.25), struct.pack(">H", 513),
     struct.pack(">i", -123456), struct.pack(">Q", 2 ** 40 + 3), struct.pack(">H", 7) + "Zürich".encode(),
     b"\x05" + struct.pack(">i", 258) + b"two five eight\0"),
    (b"\x01", struct.pack(">f", -2.0), struct.pack(">H", 65535), struct.pack(">i", 1), struct.pack(">Q", 1),
     struct.pack(">H", 0), b"\x06" + struct.pack(">d", -0.125) + b"minus an eighth\0"),
]
qvx("big_endian.qvx", big, b"".join(b"\x1e" + b"".join(r) for r in big_rows) + b"\x1c")

# Numbers and duals with the FieldFormat that says how Qlik shows them.


def fmt(kind, pattern):
    return ("<FieldFormat><Type>%s</Type><nDec>0</nDec><UseThou>0</UseThou><Fmt>%s</Fmt><Dec>.</Dec>"
            "<Thou></Thou></FieldFormat>" % (kind, pattern))


formats = [
    ("day", "<Type>QVX_UNSIGNED_INTEGER</Type><ByteWidth>4</ByteWidth>" + NSD + fmt("DATE", "YYYY-MM-DD")),
    ("at", "<Type>QVX_IEEE_REAL</Type><ByteWidth>8</ByteWidth>" + NSD + fmt("TIMESTAMP", "YYYY-MM-DD hh:mm:ss[.fff]")),
    ("time", "<Type>QVX_IEEE_REAL</Type><ByteWidth>8</ByteWidth>" + NN + fmt("TIME", "hh:mm:ss")),
    ("rate", "<Type>QVX_QV_DUAL</Type>" + NN + fmt("MONEY", "0.00%")),
    ("label", "<Type>QVX_QV_DUAL</Type>" + NN + fmt("UNKNOWN", "")),
    ("shown", "<Type>QVX_QV_DUAL</Type>" + NN + fmt("DATE", "DD/MM/YYYY")),
]
format_rows = [
    b"\x00" + struct.pack("<I", 45047) + b"\x00" + struct.pack("<d", 45047.5975462962962963)
    + struct.pack("<d", 0.5975462962962963) + b"\x06" + struct.pack("<d", 0.08) + b"8.00%\0"
    + b"\x04n/a\0" + b"\x06" + struct.pack("<d", 45047) + b"01/05/2023\0",
    b"\x01" + b"\x01" + struct.pack("<d", 0.0) + b"\x02" + struct.pack("<d", 2.5) + b"\x05" + struct.pack("<i", 7)
    + b"seven\0" + b"\x00",
]
qvx("field_formats.qvx", formats, b"".join(b"\x1e" + r for r in format_rows) + b"\x1c")
