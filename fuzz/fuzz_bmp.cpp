// libFuzzer target for the BMP reader as the program meets it: every input is
// a file, read through readBmpFile at the real size limit (kMaxBmpPixels), so
// the file entry, the limit itself, the huge pages that large pictures get
// and the 16-bit table of large pictures are all reached. Any input must
// either decode to an opaque picture within the limit or fail with
// a platform::Error, and the file, of which only the bytes the header can
// use are read, must decode exactly as the same bytes in memory do. The
// sanitizers catch every read or write outside a buffer and every leak.
#include "codec/bmp.h"
#include "codec/errors.h"
#include "memory_file.h"
#include "outcome.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Pictures up to this size are decoded from memory too, to compare; larger
// ones (up to 1 GiB) only from the file, to keep a run's memory in bounds.
constexpr std::int64_t kComparedPixels = std::int64_t(1) << 22;

using fuzz::inputFile;
using fuzz::Outcome;
using fuzz::outcomeOf;
using fuzz::putInput;

std::int64_t pixelsOf(const platform::Picture &image) { return std::int64_t(image.width()) * image.height(); }

// Whether every pixel of `image` is opaque, as the reader promises.
bool opaque(const platform::Picture &image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (platform::alphaOf(image.pixel(x, y)) != 0xff)
                return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    putInput(data, size);
    const Outcome file = outcomeOf([] { return platform::readBmpFile(inputFile()); });
    if (pixelsOf(file.image) > platform::kMaxBmpPixels)
        std::abort();
    if (pixelsOf(file.image) > kComparedPixels)
        return 0;
    if (!opaque(file.image))
        std::abort();
    const Outcome memory = outcomeOf([&] {
        return platform::decodeBmp(std::string_view(reinterpret_cast<const char *>(data), size));
    });
    // An error found in the file is found in memory, and a picture is the
    // same picture; memory may hold more than the file reader read, which
    // never changes the result.
    if (file.error != memory.error || file.image != memory.image)
        std::abort();
    return 0;
}
