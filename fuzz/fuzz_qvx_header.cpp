// The QVX header parser and the choice of field decoders.
#include "fuzz_support.h"

#include "qvx/qvx_field_decoder.h"
#include "qvx/qvx_format.h"

// Parses the input as a QVX header held in memory, then picks a decoder for each field it
// declares. A rejected header ends the call early, and no records are decoded.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSetUp();
    QvxTableHeader header;
    QString error;
    if (!parseQvxHeader(QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)), QStringLiteral("f"), &header, &error))
        return 0;
    for (const QvxFieldHeader &f : header.fields) {
        QvxDecoderChoice choice;
        chooseQvxDecoder(f, QStringLiteral("f"), &choice, &error);
    }
    return 0;
}
