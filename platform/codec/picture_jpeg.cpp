// JPEG through libjpeg-turbo, at the smallest of its scales (1/8, 1/4, 1/2)
// that still covers the tile, a row at a time. Before libjpeg sees a byte,
// the file's markers are walked: a file that does not run to its end marker
// is refused at once, and a progressive file read at 1/8, where only each
// block's mean (its DC coefficient) counts, is given its DC scans alone.

#include "picture_decode.h"
#include "picture_format.h"
#include "picture_jpeg_dc.h"

#include "codec/errors.h"

#include <cstdio> // jpeglib.h needs FILE
#include <jpeglib.h>
// After jpeglib.h: its configuration decides which messages jerror.h
// numbers (the arithmetic coder's among them), so that the codes below are
// the library's own.
#include <jerror.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform::picture {

namespace {

using Segment = JpegSegment;

bool isRestart(int marker) { return marker >= 0xd0 && marker <= 0xd7; }

// The marker that follows: 0xFF, any fill bytes, then the code; -1 when the
// bytes there are no marker.
int nextMarker(Scanner &in)
{
    if (in.next() != 0xff)
        return -1;
    int marker = in.next();
    while (marker == 0xff)
        marker = in.next();
    return marker;
}

// Moves to the first marker after entropy-coded data (stuffed zeros and
// restart markers belong to the data), just before its 0xFF.
bool skipScanData(Scanner &in)
{
    for (;;) {
        if (!in.findFF())
            return false;
        const u64 at = in.position();
        in.next(); // the 0xFF
        int code = in.next();
        while (code == 0xff)
            code = in.next();
        if (code < 0)
            return false;
        if (code != 0x00 && !isRestart(code)) {
            in.seek(at); // back to the marker's 0xFF
            return true;
        }
    }
}

// The file's segments from its start-of-image marker to its end-of-image
// marker; empty when it does not run to one. Stray bytes between markers
// before the first scan are passed over, as libjpeg does, and left out of
// the segments (so libjpeg never sees them); after it they are damage.
std::vector<Segment> segmentsOf(const Bytes &bytes)
{
    std::vector<Segment> segments;
    segments.push_back({0, 2, false});
    Scanner in(bytes, 2);
    bool scanned = false;
    for (;;) {
        const u64 start = in.position();
        const int marker = nextMarker(in);
        if (marker <= 0 && !scanned) {
            in.seek(start + 1);
            if (!in.findFF())
                return {};
            continue;
        }
        if (marker < 0)
            return {};
        if (marker == 0xd9) {
            segments.push_back({start, in.position(), false});
            return segments;
        }
        if (marker == 0x01 || isRestart(marker)) {
            segments.push_back({start, in.position(), false});
            continue;
        }
        const std::int64_t length = in.bigEndian(2);
        if (length < 2)
            return {};
        if (marker != 0xda) {
            if (!in.skip(u64(length - 2)))
                return {};
            segments.push_back({start, in.position(), false});
            continue;
        }
        // Start of scan: its component count, their selectors, then Ss.
        scanned = true;
        const int count = in.next();
        if (count < 1 || !in.skip(2 * u64(count)))
            return {};
        const u64 selectors = in.position() - 2 * u64(count);
        const int spectralStart = in.next();
        if (spectralStart < 0 || !in.skip(u64(length) - 2 - 1 - 2 * u64(count) - 1))
            return {};
        int component = -1;
        if (count == 1) {
            Scanner at(bytes, selectors);
            component = at.next();
        }
        if (!skipScanData(in))
            return {};
        segments.push_back({start, in.position(), spectralStart > 0, component, false});
    }
}

// Hands libjpeg the file's bytes a segment at a time (never beyond the
// segment it is in), so that AC scans can still be left out once the
// header has been read.
struct Source {
    jpeg_source_mgr manager{};
    const Bytes *bytes = nullptr;
    std::vector<Segment> *segments = nullptr;
    std::size_t segment = 0;
    u64 position = 0;
    std::vector<unsigned char> buffer;
};

struct ErrorManager {
    jpeg_error_mgr manager{};
    std::jmp_buf jump;
    bool noMemory = false;
};

[[noreturn]] void onError(j_common_ptr info)
{
    auto *errors = reinterpret_cast<ErrorManager *>(info->err);
    const int code = errors->manager.msg_code;
    errors->noMemory = code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE;
    std::longjmp(errors->jump, 1);
}

// Warnings are of damaged data: whatever libjpeg says of a scan it reads
// (a bad Huffman code, data cut short, bytes left over before the next
// marker, the end marker's included, which is what a broken scan leaves),
// except for what says nothing of the pixels: an unknown JFIF revision or
// Adobe transform code, and a broken colour profile (which is then not used).
void onMessage(j_common_ptr info, int level)
{
    if (level >= 0)
        return; // trace messages
    const jpeg_error_mgr &m = *info->err;
    if (m.msg_code == JWRN_JFIF_MAJOR || m.msg_code == JWRN_ADOBE_XFORM || m.msg_code == JWRN_BOGUS_ICC)
        return;
    std::longjmp(reinterpret_cast<ErrorManager *>(info->err)->jump, 1);
}

void initSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr info)
{
    auto *source = reinterpret_cast<Source *>(info->src);
    const std::vector<Segment> &segments = *source->segments;
    while (source->segment < segments.size() && source->position >= segments[source->segment].end) {
        ++source->segment;
        while (source->segment < segments.size() && segments[source->segment].skipped)
            ++source->segment;
        if (source->segment < segments.size())
            source->position = segments[source->segment].start;
    }
    if (source->segment >= segments.size()) // the walk ends at the end marker; libjpeg read past it
        ERREXIT(info, JERR_INPUT_EOF);
    const u64 count = std::min<u64>(segments[source->segment].end - source->position, source->buffer.size());
    bool read = false;
    try {
        read = source->bytes->read(source->position, count, source->buffer.data()) == count;
    } catch (...) {
        read = false;
    }
    if (!read)
        ERREXIT(info, JERR_INPUT_EOF);
    source->position += count;
    source->manager.next_input_byte = source->buffer.data();
    source->manager.bytes_in_buffer = count;
    return TRUE;
}

void skipInput(j_decompress_ptr info, long count)
{
    auto &m = info->src;
    while (count > 0) {
        if (m->bytes_in_buffer == 0)
            fillInput(info);
        const auto n = std::min<std::size_t>(m->bytes_in_buffer, std::size_t(count));
        m->next_input_byte += n;
        m->bytes_in_buffer -= n;
        count -= long(n);
    }
}

void termSource(j_decompress_ptr) {}

// The decode itself, with libjpeg's state made; its errors jump back to
// the caller's setjmp.
void readJpeg(jpeg_decompress_struct &info, const Bytes &bytes, std::vector<Segment> &segments,
              Source &source, std::vector<unsigned char> &row, Layout &layout, Tile &tile)
{
    info.mem->max_memory_to_use = long(kMostLibraryBytes);

    source.bytes = &bytes;
    source.segments = &segments;
    source.buffer.resize(std::size_t(1) << 16);
    source.manager.init_source = initSource;
    source.manager.fill_input_buffer = fillInput;
    source.manager.skip_input_data = skipInput;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = termSource;
    info.src = &source.manager;
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff); // EXIF
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xffff); // ICC profile
    jpeg_read_header(&info, TRUE);

    for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            layout.orientation =
                exifOrientation(std::string_view(reinterpret_cast<const char *>(m->data), m->data_length));
            break;
        }
    }
    JOCTET *profile = nullptr;
    unsigned int profileSize = 0;
    if (jpeg_read_icc_profile(&info, &profile, &profileSize) && profile != nullptr) {
        layout.icc.assign(reinterpret_cast<const char *>(profile), std::size_t(profileSize));
        std::free(profile);
    }

    switch (info.jpeg_color_space) {
    case JCS_GRAYSCALE:
        info.out_color_space = JCS_GRAYSCALE;
        layout.samples = Samples::Grey;
        break;
    case JCS_CMYK:
    case JCS_YCCK: // libjpeg turns YCCK into CMYK
        info.out_color_space = JCS_CMYK;
        layout.samples = info.saw_Adobe_marker ? Samples::CmykInverted : Samples::Cmyk;
        break;
    default:
        info.out_color_space = JCS_RGB;
        layout.samples = Samples::Rgb;
        break;
    }

    // The smallest scale that still covers the tile either way up.
    const Size target = tile.storedSize(layout.orientation);
    const JDIMENSION need = JDIMENSION(std::max(target.width, target.height));
    info.scale_num = 1;
    info.scale_denom = 1;
    for (unsigned d : {8u, 4u, 2u}) {
        if ((info.image_width + d - 1) / d >= need && (info.image_height + d - 1) / d >= need) {
            info.scale_denom = d;
            break;
        }
    }
    jpeg_calc_output_dimensions(&info);
    if (info.progressive_mode && !info.arith_code && info.scale_denom == 8 &&
        (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_GRAYSCALE) &&
        decodeProgressiveDc(bytes, segments, tile, layout))
        return;
    if (info.progressive_mode && info.scale_denom == 8) {
        // At 1/8 a block of a full-size component becomes one pixel, its DC
        // coefficient alone, so that component's AC scans change nothing
        // and are not read; nor is anything guessed in their place. A
        // subsampled component is decoded at 2 x 2 or more and keeps its
        // AC scans, which are small.
        for (Segment &segment : segments) {
            if (!segment.acScan || segment.start < source.position)
                continue;
            for (int c = 0; c < info.num_components; ++c) {
                const jpeg_component_info &component = info.comp_info[c];
                if (component.component_id == segment.component)
                    segment.skipped = component.DCT_scaled_size == 1;
            }
        }
        info.do_block_smoothing = FALSE;
    }
    layout.width = int(info.output_width);
    layout.height = int(info.output_height);
    tile.begin(layout);

    jpeg_start_decompress(&info);
    row.resize(std::size_t(info.output_width) * std::size_t(info.output_components));
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] = {row.data()};
        const int y = int(info.output_scanline);
        if (jpeg_read_scanlines(&info, rows, 1) != 1)
            throw invalidBitmap();
        tile.addRow(y, row.data());
    }
    jpeg_finish_decompress(&info);
}


} // namespace

static void decodeJpeg(const Bytes &bytes, Tile &tile)
{
    std::vector<Segment> segments = segmentsOf(bytes);
    if (segments.empty())
        throw invalidBitmap();

    jpeg_decompress_struct info{};
    ErrorManager errors;
    Source source;
    std::vector<unsigned char> row;
    Layout layout;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = onError;
    errors.manager.emit_message = onMessage;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        throw errors.noMemory ? outOfResources() : invalidBitmap();
    }
    jpeg_create_decompress(&info);
    try {
        readJpeg(info, bytes, segments, source, row, layout, tile);
    } catch (...) {
        jpeg_destroy_decompress(&info);
        throw;
    }
    jpeg_destroy_decompress(&info);
}

// --- The record ---

extern const Format kJpegFormat{"JPEG", "*.JPG *.JPEG",
                                [](std::string_view head) { return startsWith(head, "\xff\xd8\xff", 3); },
                                decodeJpeg};

} // namespace platform::picture
