// libFuzzer target for the BMP reader as the program meets it: every input is
// a file, read through readBmpFile at the real size limit (kMaxBmpPixels), so
// the file entry, the limit itself, the buffer of their own that large
// pictures get and the 16-bit table of large pictures are all reached. Any
// input must either decode to an RGB32 picture within the limit or fail with
// a platform::Error, and the file, of which only the bytes the header can
// use are read, must decode exactly as the same bytes in memory do. The
// sanitizers catch every read or write outside a buffer and every leak.
#include "codec/bmp.h"
#include "codec/errors.h"
#include "memory_file.h"
#include "outcome.h"

#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Pictures up to this size are decoded from memory too, to compare; larger
// ones (up to 1 GiB) only from the file, to keep a run's memory in bounds.
constexpr qint64 kComparedPixels = qint64(1) << 22;

using fuzz::inputFile;
using fuzz::Outcome;
using fuzz::outcomeOf;
using fuzz::putInput;

qint64 pixelsOf(const QImage &image) { return qint64(image.width()) * image.height(); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    putInput(data, size);
    const Outcome file = outcomeOf([] { return platform::readBmpFile(inputFile()); });
    if (!file.image.isNull() && (file.image.format() != QImage::Format_RGB32 ||
                                 pixelsOf(file.image) > platform::kMaxBmpPixels))
        std::abort();
    if (pixelsOf(file.image) > kComparedPixels)
        return 0;
    const Outcome memory = outcomeOf([&] {
        return platform::decodeBmp(
            QByteArrayView(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)));
    });
    // An error found in the file is found in memory, and a picture is the
    // same picture; memory may hold more than the file reader read, which
    // never changes the result.
    if (file.error != memory.error || file.image != memory.image)
        std::abort();
    return 0;
}
