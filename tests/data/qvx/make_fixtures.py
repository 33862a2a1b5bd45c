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
