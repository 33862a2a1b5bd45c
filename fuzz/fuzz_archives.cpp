// The gzip, zip and rar paths of InputStream: the first byte chooses the
// kind, the rest is the file; every byte is read, up to a cap.
#include "fuzz_support.h"

#include "streams/input_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSetUp();
    if (size < 1)
        return 0;
    static const char *suffixes[] = {".qvx.gz", ".zip", ".rar", ".Z"};
    const QString path = inputFile(data + 1, size - 1, suffixes[data[0] % 4]);
    InputStream s(path.toLocal8Bit());
    if (!s.isOpen())
        return 0;
    char buf[65536];
    int64_t total = 0;
    int64_t n;
    while ((n = s.read(buf, sizeof buf)) > 0 && total < (64 << 20))
        total += n;
    if (n >= 0 && s.seek(3))
        s.read(buf, sizeof buf);
    return 0;
}
