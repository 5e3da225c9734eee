// HEIF and JPEG XL pictures are decoded by the picture decoder program in a
// process of its own: the program reading them maps none of their
// libraries, keeps the room it had under a real address-space limit, and
// reports a decoder it cannot find as an error, never a hang.

#include "codec/errors.h"
#include "codec/picture_reader.h"
#include "picture_fixtures.h"
#include "qt_picture.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr platform::Rgb kBackground = 0xfff7f7f7;
constexpr platform::Size kTile{47, 47};

// The fixtures of the formats decoded apart, valid and damaged.
struct Apart {
    std::vector<picfix::Fixture> valid, damaged;
};

bool decodedApart(const std::string &name)
{
    return name.rfind("heic", 0) == 0 || name.rfind("avif", 0) == 0 || name.rfind("jxl", 0) == 0;
}

const Apart &apartFixtures()
{
    static QTemporaryDir work;
    static const Apart fixtures = [] {
        Apart a;
        for (picfix::Fixture &f : picfix::validFixtures(work.filePath(QStringLiteral("valid"))))
            if (decodedApart(f.name) && !f.bytes.isEmpty())
                a.valid.push_back(std::move(f));
        for (picfix::Fixture &f : picfix::damagedFixtures(work.filePath(QStringLiteral("damaged"))))
            if (decodedApart(f.name) && !f.bytes.isEmpty())
                a.damaged.push_back(std::move(f));
        return a;
    }();
    return fixtures;
}

std::string_view viewOf(const QByteArray &bytes) { return {bytes.constData(), std::size_t(bytes.size())}; }

// The outcome of one read: the tile, or the error's text.
std::string outcomeOf(const std::function<platform::Picture()> &read, platform::Picture *tile = nullptr)
{
    try {
        platform::Picture picture = read();
        if (tile != nullptr)
            *tile = std::move(picture);
        return {};
    } catch (const platform::Error &e) {
        return e.what();
    }
}

// The lines of /proc/self/maps naming one of the large decoder libraries.
std::string decoderLibrariesMapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line, found;
    while (std::getline(maps, line))
        for (const char *name : {"libheif", "libjxl", "libde265", "libdav1d", "libaom", "libx265"})
            if (line.find(name) != std::string::npos) {
                found += line + "\n";
                break;
            }
    return found;
}

// The process's address space, in bytes (VmSize).
long long addressSpace()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::atoll(line.c_str() + 7) * 1024;
    return -1;
}

class PictureDecoder : public testing::Test {
protected:
    void SetUp() override
    {
        if (apartFixtures().valid.empty())
            GTEST_SKIP() << "heif-enc, avifenc and cjxl made no pictures";
    }

    std::string write(const QByteArray &bytes)
    {
        const QString path = dir_.filePath(QStringLiteral("picture"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_EQ(file.write(bytes), bytes.size());
        return path.toStdString();
    }

    QTemporaryDir dir_;
};

// Every HEIC, AVIF and JPEG XL picture is read, from a file and from
// memory alike, each damaged one refused as before, and afterwards not one
// of their libraries is mapped here.
TEST_F(PictureDecoder, ReadsEveryPictureWithoutMappingItsLibrary)
{
    for (const picfix::Fixture &f : apartFixtures().valid) {
        platform::Picture fromFile, fromMemory;
        const std::string path = write(f.bytes);
        EXPECT_EQ(outcomeOf([&] { return platform::readPictureScaled(path, kTile, kBackground); }, &fromFile), "")
            << f.name;
        EXPECT_EQ(outcomeOf([&] { return platform::decodePictureScaled(viewOf(f.bytes), kTile, kBackground); },
                            &fromMemory),
                  "")
            << f.name;
        EXPECT_EQ(fromFile.size(), kTile) << f.name;
        EXPECT_TRUE(fromFile == fromMemory) << f.name;
    }
    for (const picfix::Fixture &f : apartFixtures().damaged) {
        const std::string path = write(f.bytes);
        EXPECT_EQ(outcomeOf([&] { return platform::readPictureScaled(path, kTile, kBackground); }),
                  "Bitmap image is not valid")
            << f.name;
    }
    // A smaller limit than the picture is kept by the decoder too.
    const picfix::Fixture &first = apartFixtures().valid.front();
    EXPECT_EQ(outcomeOf([&] { return platform::decodePictureScaled(viewOf(first.bytes), kTile, kBackground, 100); }),
              "Out of system resources")
        << first.name;
    EXPECT_EQ(decoderLibrariesMapped(), "");
}

// Under a real address-space limit (set in a child process, as ulimit -v
// does) with 160 MB of room above what the process already has, reading
// every such picture leaves that room: 140 MB can still be had and
// written. libheif with its codecs alone would take some 108 MB of it
// for good once opened here.
TEST_F(PictureDecoder, LeavesTheRoomUnderAnAddressSpaceLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory takes any address-space limit";
#endif
    ASSERT_EQ(decoderLibrariesMapped(), "") << "mapped before the test";
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < apartFixtures().valid.size(); ++i) {
        const QString path = dir_.filePath(QString::number(i));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(apartFixtures().valid[i].bytes);
        paths.push_back(path.toStdString());
    }
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(answer[0]);
        std::ostringstream said;
        const long long before = addressSpace();
        const rlimit limit{rlim_t(before + (160ll << 20)), rlim_t(before + (160ll << 20))};
        int failures = 0;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) {
            said << "setrlimit failed\n";
            ++failures;
        }
        for (const std::string &path : paths) {
            const std::string error =
                outcomeOf([&] { return platform::readPictureScaled(path, kTile, kBackground); });
            if (!error.empty()) {
                said << path << ": " << error << "\n";
                ++failures;
            }
        }
        const long long after = addressSpace();
        said << "address space grew by " << (after - before) / 1024 << " KiB\n";
        const std::size_t room = std::size_t(140) << 20;
        void *block = std::malloc(room);
        if (block == nullptr) {
            said << "140 MB could not be had afterwards\n";
            ++failures;
        } else {
            std::memset(block, 1, room);
            std::free(block);
        }
        const std::string text = said.str();
        (void)!::write(answer[1], text.data(), text.size());
        ::_exit(failures == 0 ? 0 : 1);
    }
    ::close(answer[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, std::size_t(n));
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

// The children of this process, as every thread of it started them.
std::vector<pid_t> children()
{
    std::vector<pid_t> found;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t pid; list >> pid;)
            found.push_back(pid);
    }
    return found;
}

// A decoder that dies before it answers, by a signal the system sends, is
// an error of the read, never a hang or a picture: killed (as the system
// kills a process short of memory) it is "Out of system resources",
// crashed it is a picture it could not read. Each signal is sent the
// moment the decoder is seen; a read it answered first is tried again.
TEST_F(PictureDecoder, ADecoderThatDiesBeforeItAnswersIsAnError)
{
    const picfix::Fixture *largest = &apartFixtures().valid.front();
    for (const picfix::Fixture &f : apartFixtures().valid)
        if (f.bytes.size() > largest->bytes.size())
            largest = &f;
    const std::string path = write(largest->bytes);
    const struct {
        int signal;
        const char *want;
    } cases[] = {
        {SIGKILL, "Out of system resources"},
        {SIGSEGV, "Bitmap image is not valid"},
        {SIGABRT, "Bitmap image is not valid"},
    };
    for (const auto &c : cases) {
        std::string error;
        for (int attempt = 0; attempt < 200 && error.empty(); ++attempt) {
            std::atomic<bool> done = false;
            std::thread reader([&] {
                error = outcomeOf([&] { return platform::readPictureScaled(path, kTile, kBackground); });
                done = true;
            });
            while (!done) {
                const std::vector<pid_t> started = children();
                if (!started.empty()) {
                    ::kill(started.front(), c.signal);
                    break;
                }
            }
            reader.join();
        }
        EXPECT_EQ(error, c.want) << strsignal(c.signal) << ", " << largest->name;
    }
}

// A program whose folder holds no decoder (and none installed) reads
// every other format as ever, and a HEIF or JPEG XL picture fails at once
// with "Out of system resources", as a library that could not be loaded
// did. The program is this test itself, copied where no decoder is, run
// for the test below.
TEST(PictureDecoderAlone, ReadsThePictureGiven)
{
    const char *picture = std::getenv("VELLORA_TEST_PICTURE");
    if (picture == nullptr)
        GTEST_SKIP() << "run by PictureDecoder.WithoutTheDecoderProgramTheReadFails";
    std::printf("outcome: %s\n",
                outcomeOf([&] { return platform::readPictureScaled(picture, kTile, kBackground); }).c_str());
}

TEST_F(PictureDecoder, WithoutTheDecoderProgramTheReadFails)
{
    if (QFile::exists(QStringLiteral(VELLORA_INSTALLED_DECODER)))
        GTEST_SKIP() << VELLORA_INSTALLED_DECODER << " is installed";
    const QString copy = dir_.filePath(QStringLiteral("alone"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/proc/self/exe"), copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    const auto outcome = [&](const QByteArray &bytes) {
        const std::string picture = write(bytes);
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELLORA_TEST_PICTURE"), QString::fromStdString(picture));
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(copy, {QStringLiteral("--gtest_filter=PictureDecoderAlone.*")});
        EXPECT_TRUE(run.waitForFinished(60000));
        return run.readAll().toStdString();
    };
    const std::string heif = outcome(apartFixtures().valid.front().bytes);
    EXPECT_NE(heif.find("outcome: Out of system resources\n"), std::string::npos) << heif;
    QImage red(8, 8, QImage::Format_RGB32);
    red.fill(0xffff0000);
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && red.save(&buffer, "PNG"));
    const std::string other = outcome(png);
    EXPECT_NE(other.find("outcome: \n"), std::string::npos) << other;
}

} // namespace
