// The decoder libraries opened on first use, met with the real loader in a
// child process of a program that links none of them: a picture of another
// format maps none of them, and a library that cannot be opened (no
// descriptor left, no address space left) fails that picture alone with
// "Out of system resources", the next picture of its format reading once
// there is room again.

#include "codec/errors.h"
#include "codec/picture_reader.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

void put16(std::string &out, unsigned v) { out += char(v & 0xff), out += char(v >> 8); }
void put32(std::string &out, std::uint32_t v) { put16(out, v & 0xffff), put16(out, v >> 16); }

// A 2 x 2 grey TIFF of 8 bits, one uncompressed strip: its header, one
// directory of nine entries, then the four samples.
std::string greyTiff()
{
    std::string t = "II*";
    t += '\0';
    put32(t, 8);
    const struct { unsigned tag, type; std::uint32_t value; } entries[] = {
        {256, 3, 2}, {257, 3, 2}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
        {273, 4, 8 + 2 + 9 * 12 + 4}, {277, 3, 1}, {278, 3, 2}, {279, 4, 4},
    };
    put16(t, 9);
    for (const auto &e : entries) {
        put16(t, e.tag), put16(t, e.type), put32(t, 1);
        if (e.type == 3)
            put16(t, e.value), put16(t, 0);
        else
            put32(t, e.value);
    }
    put32(t, 0);
    t += "\x40\x80\xc0\xff";
    return t;
}

// A 1 x 1 GIF of two colours.
std::string oneGif()
{
    return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                       ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                       35);
}

// A picture of a format whose library is opened on first use.
struct Lazy {
    const char *format;
    std::string bytes;
    const char *library;
};
std::vector<Lazy> lazyPictures() { return {{"TIFF", greyTiff(), "libtiff.so.6"}, {"GIF", oneGif(), "libgif.so.7"}}; }

// A 1 x 1 BMP of 24 bits.
std::string oneBmp()
{
    std::string b = "BM";
    put32(b, 58), put32(b, 0), put32(b, 54);
    put32(b, 40), put32(b, 1), put32(b, 1), put16(b, 1), put16(b, 24);
    put32(b, 0), put32(b, 4), put32(b, 2835), put32(b, 2835), put32(b, 0), put32(b, 0);
    b += std::string("\x10\x20\x30\x00", 4);
    return b;
}

// "ok" or the error the picture gave.
std::string read(const std::string &bytes)
{
    try {
        const platform::Picture p = platform::decodePictureScaled(bytes, {2, 2}, platform::rgbOf(255, 255, 255));
        return p.isNull() ? "null" : "ok";
    } catch (const platform::Error &e) {
        return e.what();
    }
}

bool mapped(const char *soname)
{
    void *handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        ::dlclose(handle);
    return handle != nullptr;
}

// What `body` returns, run in a child process (whose limits and loaded
// libraries are its own).
std::string inChild(const std::function<std::string()> &body)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        const std::string said = body();
        const bool whole = ::write(pipeEnds[1], said.data(), said.size()) == ssize_t(said.size());
        ::_exit(whole ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::string said;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, std::size_t(got));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "child failed: " + said;
}

void setLimit(int resource, rlim_t soft)
{
    rlimit limit{};
    ::getrlimit(resource, &limit);
    limit.rlim_cur = soft;
    ::setrlimit(resource, &limit);
}

// The address space in use now, in bytes.
rlim_t addressSpace()
{
    unsigned long pages = 0;
    if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
}

TEST(PictureLibraries, OpenedOnlyForTheirOwnFormat)
{
    for (const Lazy &picture : lazyPictures()) {
        SCOPED_TRACE(picture.format);
        EXPECT_EQ(inChild([&] {
                      std::string said = mapped(picture.library) ? "mapped at start; " : "";
                      said += "BMP " + read(oneBmp());
                      said += mapped(picture.library) ? ", mapped; " : "; ";
                      said += "own format " + read(picture.bytes);
                      said += mapped(picture.library) ? ", mapped" : "";
                      return said;
                  }),
                  "BMP ok; own format ok, mapped");
    }
}

// Each limit is set just above what the child holds, so that the BMP read
// under it (which needs no library) shows the limit leaves room for a
// picture, and lifted again before the last read.
TEST(PictureLibraries, ALibraryThatCannotBeOpenedFailsThatPictureAlone)
{
#if defined(__SANITIZE_ADDRESS__)
    // Its shadow memory takes any address-space limit, and its checks make
    // pipes of their own.
    GTEST_SKIP() << "the sanitizer's runtime needs address space and descriptors of its own";
#endif
    const struct {
        const char *name;
        int resource;
        std::function<rlim_t()> tight;
    } limits[] = {
        {"no descriptor left", RLIMIT_NOFILE,
         [] {
             const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
             ::close(lowest);
             return rlim_t(lowest);
         }},
        {"no address space left", RLIMIT_AS, [] { return addressSpace() + (16u << 10); }},
    };
    for (const auto &limit : limits)
        for (const Lazy &picture : lazyPictures()) {
            SCOPED_TRACE(std::string(limit.name) + ", " + picture.format);
            EXPECT_EQ(inChild([&] {
                          const std::string bmp = oneBmp();
                          rlimit before{};
                          ::getrlimit(limit.resource, &before);
                          setLimit(limit.resource, limit.tight());
                          std::string said = read(picture.bytes) + "; BMP " + read(bmp) + "; " + read(picture.bytes);
                          setLimit(limit.resource, before.rlim_cur);
                          return said + "; room again: " + read(picture.bytes);
                      }),
                      "Out of system resources; BMP ok; Out of system resources; room again: ok");
        }
}

} // namespace
