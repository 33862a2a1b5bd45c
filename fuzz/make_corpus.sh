#!/usr/bin/env bash
# Builds the seed corpus of every fuzz target from the test fixtures:
#   fuzz/make_corpus.sh OUT_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
out=$1
shared=../shared/fixtures
rm -rf "$out"
for t in qvx_header qvx_records compress archives qvd graph csv hyperbinary; do mkdir -p "$out/$t"; done

for f in "$shared"/qvx/*.qvx; do
  cp "$f" "$out/qvx_records/"
  python3 -c "import sys; d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(d[:d.index(b'\0')])" "$f" "$out/qvx_header/$(basename "$f").xml"
done
# Small tables of other layouts: blocks, UTF-16 texts, packed decimals, duals.
python3 - "$out/qvx_records" <<'PY'
import struct, sys
out = sys.argv[1]
def header(fields, sep=True, block=0):
    f = "".join("<QvxFieldHeader><FieldName>c%d</FieldName>%s</QvxFieldHeader>" % (i, x) for i, x in enumerate(fields))
    return ("<QvxTableHeader><UsesSeparatorByte>%s</UsesSeparatorByte><BlockSize>%d</BlockSize><Fields>%s</Fields></QvxTableHeader>"
            % ("true" if sep else "false", block, f)).encode() + b"\0"
nn = "<NullRepresentation>QVX_NULL_NEVER</NullRepresentation>"
open(out + "/blocks.qvx", "wb").write(header(["<Type>QVX_UNSIGNED_INTEGER</Type><ByteWidth>1</ByteWidth>" + nn], True, 8)
    + b"\x1e\x01\x1e\x02\0\0\0\0\x1e\x03\x1c\0\0\0\0\0")
open(out + "/utf16.qvx", "wb").write(header(["<Type>QVX_TEXT</Type><Extent>QVX_COUNTED</Extent><CodePage>1200</CodePage><ByteWidth>2</ByteWidth>" + nn,
    "<Type>QVX_PACKED_BCD</Type><ByteWidth>3</ByteWidth><FixPointDecimals>2</FixPointDecimals>" + nn,
    "<Type>QVX_QV_DUAL</Type>" + nn]) + b"\x1e" + struct.pack("<H", 4) + "hé".encode("utf-16-le") + b"\x12\x34\x5d" + b"\x05" + struct.pack("<i", 7) + b"seven\0\x1c")
PY
# Damaged and odd files of the readQVX tests: cut before the end byte, a
# token block size, no fields, duals, a count far past the end.
for f in tests/data/qvx/*.qvx; do
  cp "$f" "$out/qvx_records/"
  python3 -c "import sys; d=open(sys.argv[1],'rb').read(); open(sys.argv[2],'wb').write(d[:d.index(b'\0')])" "$f" "$out/qvx_header/$(basename "$f").xml"
done

seq 1 3000 > "$out/plain.txt"
compress -c -b 12 < "$out/plain.txt" > "$out/compress/seq12.Z" || true
compress -c -b 16 < "$out/plain.txt" > "$out/compress/seq16.Z" || true
rm "$out/plain.txt"

small_qvx="$shared/qvx/CurrencyExchangeRate.qvx"
{ printf '\000'; gzip -c "$small_qvx"; } > "$out/archives/gz"
tmp=$(mktemp -d)
cp "$small_qvx" "$tmp/t.qvx"
(cd "$tmp" && zip -q t.zip t.qvx)
{ printf '\001'; cat "$tmp/t.zip"; } > "$out/archives/zip"
{ printf '\003'; compress -c -b 12 < "$small_qvx"; } > "$out/archives/Z" || true
rm -rf "$tmp"
for f in rar.rar rar5_stored.rar rar5_compressed.rar rar_compress_best.rar rar_invalid1.rar rar5_solid.rar; do
  { printf '\002'; cat "$shared/rar/$f"; } > "$out/archives/$f"
done

for f in "$shared"/qvd/*.qvd; do
  [ "$(stat -c %s "$f")" -le 65536 ] && cp "$f" "$out/qvd/"
done
# The damaged headers that once crashed qvd2qvx, and a table with a text
# symbol of 1.5 MB (more than a write buffer once held) and a field name of
# 5000 characters.
cp tests/data/qvd/*.qvd "$out/qvd/"
python3 - "$out/qvd/huge_symbol.qvd" <<'PY'
import sys
text = b"x" * 1500000
symbols = b"\4" + text + b"\0" + b"\4y\0"
index = bytes([0, 1, 1, 0])
field = ("<QvdFieldHeader><FieldName>%s</FieldName><BitOffset>0</BitOffset><BitWidth>8</BitWidth><Bias>0</Bias>"
         "<NumberFormat><Type>UNKNOWN</Type></NumberFormat><NoOfSymbols>2</NoOfSymbols><Offset>0</Offset>"
         "<Length>%d</Length></QvdFieldHeader>" % ("f" * 5000, len(symbols)))
header = ("<QvdTableHeader><TableName>huge</TableName><Fields>%s</Fields><RecordByteSize>1</RecordByteSize>"
          "<NoOfRecords>4</NoOfRecords><Offset>%d</Offset><Length>4</Length></QvdTableHeader>\r\n" % (field, len(symbols)))
open(sys.argv[1], "wb").write(header.encode() + b"\0" + symbols + index)
PY

cp examples/*.xml "$out/graph/"
cp tests/data/graph/*.xml "$out/graph/" 2>/dev/null || true

cp examples/sales.csv "$out/csv/"
cp "$shared/qvd/lego_colors.csv" "$out/csv/"
printf 'a;b\n"x""y";1\n' > "$out/csv/quoted.csv"
# Bytes that are not UTF-8, integers a double cannot hold, a field that
# straddles the reader's 1 MiB buffer, quotes around line breaks, CRLF, and
# other encodings.
python3 - "$out/csv" <<'PY'
import sys
out = sys.argv[1]
open(out + "/not_utf8.csv", "wb").write(b"a,b\nx\xffy,\xc3(\n\xed\xa0\x80,\xf4\x90\x80\x80\n\xe2\x82,\x80\n")
open(out + "/big_integers.csv", "wb").write(b"big,exact\n9007199254740993,9007199254740992\n-12345678901234567891,1\n")
open(out + "/huge_field.csv", "wb").write(b"n,t\n1,\"" + b"ab\"\"\n" * 300000 + b"\"\r\n2," + b"x" * 1200000 + b"\r\n")
open(out + "/missing_empty.csv", "wb").write(b"a,b,c\r\n,\"\",\"q\"\"\"\r\n\r\n1.5,,\"l1\nl2\"")
# Other encodings: a first byte of 1 to 5 picks the encoding key.
text = "name,note\nM\u00fcller,\"\u20ac \"\"x\"\"\n\U0001D11E\"\n"
open(out + "/latin1.csv", "wb").write(b"\x01" + "name,note\nM\u00fcller,\u00e9\n".encode("latin-1"))
open(out + "/windows1252.csv", "wb").write(b"\x02name,note\n\x80,\x93x\x94\x81\n")
open(out + "/utf16_marked.csv", "wb").write(b"\xff\xfe" + text.encode("utf-16-le"))
open(out + "/utf16be.csv", "wb").write(b"\x04" + text.encode("utf-16-be") + b"\xd8")
PY

# Elements nested far deeper than any real header or graph.
python3 - "$out" <<'PY'
import sys
out = sys.argv[1]
def nest(root, n=300000):
    return b"<" + root + b">" + b"<a>" * n + b"</a>" * n + b"</" + root + b">"
open(out + "/qvx_header/deep.xml", "wb").write(nest(b"QvxTableHeader"))
open(out + "/qvx_records/deep.qvx", "wb").write(nest(b"QvxTableHeader") + b"\0")
open(out + "/qvd/deep.qvd", "wb").write(nest(b"QvdTableHeader") + b"\r\n\0")
open(out + "/graph/deep.xml", "wb").write(nest(b"graph"))
PY

python3 - "$out/hyperbinary" <<'PY'
import struct, sys
out = sys.argv[1]
# 3 columns: nullable big int, text, nullable date
open(out + "/rows", "wb").write(bytes([3, 0x83, 5, 0x82]) + b"\0" + struct.pack("<q", 7) + struct.pack("<I", 2) + b"hi" + b"\1"
                                 + b"\1" + struct.pack("<I", 0) + b"\0" + struct.pack("<I", 2460341))
PY
echo "corpus in $out"
