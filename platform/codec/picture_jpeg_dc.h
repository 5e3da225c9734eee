#pragma once

// Shared by the JPEG decoder and its DC-only reader of progressive files.

#include "picture_decode.h"

#include <vector>

namespace platform::picture {

// One stretch of a JPEG file between markers: a marker segment, or a start
// of scan with its entropy-coded data.
struct JpegSegment {
    u64 start = 0;
    u64 end = 0;
    bool acScan = false;  // a progressive scan of AC coefficients (Ss > 0)
    int component = -1;   // of an AC scan: the one component it holds
    bool skipped = false; // left out of what libjpeg is given
};

// Reads a progressive JPEG (its segments as walked, from the start-of-image
// marker to the end-of-image marker) at 1/8 from its DC scans, into `tile`
// with `layout`'s orientation and profile. False, before anything reaches
// the tile, for a frame it does not take (other than 8 bits of grey or
// YCbCr, or subsampling that is not by powers of two); throws for damage.
bool decodeProgressiveDc(const Bytes &bytes, const std::vector<JpegSegment> &segments, Tile &tile, Layout layout);

} // namespace platform::picture
