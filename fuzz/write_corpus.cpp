// Writes the fuzzers' starting corpus into a folder: the test fixtures'
// sample BMP files, with a few large pictures that reach the paths small
// ones never take (the 16-bit table of every value, and the huge pages that
// pictures of 8 MiB and more get), and, with --pictures, every
// other format's variants and damaged files as the tests make them.
#include "bmp_fixtures.h"
#include "picture_fixtures.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<std::string, std::string>> largeFiles()
{
    using namespace bmpfix;
    std::vector<std::pair<std::string, std::string>> files;

    // 320 x 240 at 16 bits, 5-6-5 masks: past the size where a table of all
    // 65536 values pays.
    std::vector<std::vector<std::uint32_t>> rows(240, std::vector<std::uint32_t>(320));
    for (std::size_t y = 0; y < rows.size(); ++y)
        for (std::size_t x = 0; x < rows[y].size(); ++x)
            rows[y][x] = std::uint32_t((x * 977 + y * 131) & 0xffff);
    BmpFile words;
    words.width = 320;
    words.height = 240;
    words.bitCount = 16;
    words.compression = kBitFields;
    words.masks = {0xf800, 0x07e0, 0x001f};
    words.pixels = packRows(rows, 16);
    files.emplace_back("large-565", words.bytes());

    // 2048 x 1100 in RLE8, a few runs then the end: a 9 MiB picture from a
    // stream of some bytes.
    BmpFile rle;
    rle.width = 2048;
    rle.height = 1100;
    rle.bitCount = 8;
    rle.compression = kRle8;
    rle.colours = {0xff0000, 0x00ff00, 0x0000ff};
    rle.pixels = bytesOf({255, 1, 255, 2, 0, 0, 0, 2, 10, 20, 100, 0, 0, 1});
    files.emplace_back("large-rle8", rle.bytes());

    // 2048 x 1100 at 24 bits with only its first rows: cut short.
    BmpFile cut;
    cut.width = 2048;
    cut.height = 1100;
    cut.pixels = std::string(65536, '\x7f');
    files.emplace_back("large-cut", cut.bytes());
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    const bool pictures = argc == 3 && std::string(argv[1]) == "--pictures";
    if (argc != 2 && !pictures) {
        std::fprintf(stderr, "usage: %s [--pictures] FOLDER\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[argc - 1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    std::vector<std::pair<std::string, QByteArray>> files;
    if (pictures) {
        const QString work = folder + "/.work";
        int n = 0;
        for (const auto &set : {picfix::validFixtures(work), picfix::damagedFixtures(work)})
            for (const picfix::Fixture &f : set)
                if (!f.bytes.isEmpty())
                    files.emplace_back("picture-" + std::to_string(n++), f.bytes);
        QDir(work).removeRecursively();
    } else {
        for (auto &[name, bytes] : bmpfix::sampleFiles())
            files.emplace_back(name, QByteArray::fromStdString(bytes));
        for (auto &[name, bytes] : largeFiles())
            files.emplace_back(name, QByteArray::fromStdString(bytes));
    }
    for (const auto &[name, bytes] : files) {
        QFile file(folder + "/" + QString::fromStdString(name) + (pictures ? "" : ".bmp"));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }
    return 0;
}
