// Where vellora-card's card goes, run as the real program against every kind
// of target: regular files, links, devices, pipes, standard output, folders
// it may not write, a full file system, names that are not UTF-8, and kills
// at random moments. Each test checks what is left on disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

std::string readAll(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        bytes.append(buffer, std::size_t(n));
    }
    return bytes;
}

std::optional<std::string> fileBytes(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string bytes = readAll(fd);
    ::close(fd);
    return bytes;
}

// Whether the file at `path` holds exactly `want`; says how it differs
// without printing the bytes, which may be many.
testing::AssertionResult holds(const std::string &path, const std::string &want)
{
    const std::optional<std::string> have = fileBytes(path);
    if (!have)
        return testing::AssertionFailure() << path << " cannot be read";
    if (*have == want)
        return testing::AssertionSuccess();
    const auto [differ, unused] = std::mismatch(have->begin(), have->end(), want.begin(), want.end());
    return testing::AssertionFailure() << path << " holds " << have->size() << " bytes, want "
                                       << want.size() << "; first difference at byte "
                                       << (differ - have->begin());
}

void putFile(const std::string &path, const std::string &bytes, mode_t mode = 0644)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

mode_t kindOf(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

// The entries of `folder`, hidden ones included, sorted.
std::vector<std::string> entries(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

// A copy of vellora-card, its card modes and the default avatar it reads
// from its own folder, in a folder of the test's own that every user can
// reach: a child that drops to nobody must be able to start the program
// wherever the build tree lies (a checkout in a 0700 home, a mktemp -d
// folder).
class ReachableProgram : public testing::Environment {
public:
    static const std::string &path() { return path_; }

    void SetUp() override
    {
        namespace fs = std::filesystem;
        char name[] = "/tmp/vellora-program-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr) << std::strerror(errno);
        folder_ = name;
        ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
        const fs::path built = VELLORA_CARD_EXE;
        const fs::path copy = fs::path(folder_) / built.filename();
        std::error_code error;
        for (const fs::path &from :
             {built, built.parent_path() / "vellora-card-modes.so", built.parent_path() / "Face.bmp"}) {
            fs::copy_file(from, fs::path(folder_) / from.filename(), error);
            ASSERT_FALSE(error) << "copying " << from << ": " << error.message();
        }
        ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
        ASSERT_EQ(::chmod((fs::path(folder_) / "vellora-card-modes.so").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((fs::path(folder_) / "Face.bmp").c_str(), 0644), 0);
        path_ = copy;
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::string folder_;
    static inline std::string path_;
};

[[maybe_unused]] testing::Environment *const reachableProgram =
    testing::AddGlobalTestEnvironment(new ReachableProgram);

// Runs vellora-card with `args` (bytes, as given to exec). Standard output is
// captured unless `output` is given, in which case it is that descriptor.
// With `asUser`, a root parent's child drops to nobody first, so that
// permission checks hold as they do for a user (CI runs as root).
class Program {
public:
    std::vector<std::string> args;
    bool asUser = false;
    int output = -1;
    std::string folder;  // working folder; "" keeps the test's

    pid_t start()
    {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return -1;
        std::vector<char *> argv;
        std::string program = ReachableProgram::path();
        argv.push_back(program.data());
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(output >= 0 ? output : out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            if (!folder.empty() && ::chdir(folder.c_str()) != 0)
                ::_exit(120);
            if (asUser && ::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                ::_exit(121);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("LC_ALL", "C.UTF-8", 1);
            ::execv(argv[0], argv.data());
            ::_exit(122);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        return child;
    }

    Outcome finish(pid_t child)
    {
        Outcome result;
        std::thread errReader([&] { result.err = readAll(err_); });
        result.out = readAll(out_);
        errReader.join();
        ::close(out_);
        ::close(err_);
        int status = 0;
        ::waitpid(child, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
    }

    Outcome run() { return finish(start()); }

private:
    int out_ = -1;
    int err_ = -1;
};

// A small card, always the same; `extra` options come before the output.
std::vector<std::string> cardArgs(const std::string &output, std::vector<std::string> extra = {})
{
    std::vector<std::string> args{"--no-fit", "--width", "90", "--height", "70",
                                  "--time", "2024-05-01 12:34:56"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(output);
    return args;
}

Outcome draw(const std::string &output, std::vector<std::string> extra = {}, bool asUser = false)
{
    Program program;
    program.args = cardArgs(output, std::move(extra));
    program.asUser = asUser;
    return program.run();
}

class WriteTargets : public testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/vellora-targets-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        // Let a child that runs as nobody reach and write the folder.
        ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
        const Outcome r = draw(path("reference.bmp"));
        ASSERT_EQ(r.status, 0) << r.err;
        card_ = *fileBytes(path("reference.bmp"));
        ::unlink(path("reference.bmp").c_str());
        ASSERT_EQ(card_.size(), 54u + 4 * 90 * 70);
    }

    void TearDown() override
    {
        for (const std::string &mount : mounts_)
            ::umount2(mount.c_str(), MNT_DETACH);
        const std::string command = "chattr -R -a '" + dir_ + "' 2>/dev/null; chmod -R u+rwx '" +
                                    dir_ + "'; rm -rf '" + dir_ + "'";
        [[maybe_unused]] const int removed = std::system(command.c_str());
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
    std::string card_;  // the card cardArgs() draws, as BMP
    std::vector<std::string> mounts_;
};

TEST_F(WriteTargets, ANewNameAndAReplacedFileGetTheWholeCardAndNothingElse)
{
    EXPECT_EQ(draw(path("new.bmp")).status, 0);
    EXPECT_TRUE(holds(path("new.bmp"), card_));

    putFile(path("old.bmp"), std::string(100000, 'o'), 0604);
    const Outcome r = draw(path("old.bmp"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds(path("old.bmp"), card_));
    struct stat info {};
    ::stat(path("old.bmp").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, mode_t(0604)) << "the replaced file's mode is kept";
    EXPECT_EQ(entries(dir_), (Names{"new.bmp", "old.bmp"}));
}

TEST_F(WriteTargets, LinksAreFollowedAndKept)
{
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    putFile(path("real/old.bmp"), "old");
    ASSERT_EQ(::symlink("real/old.bmp", path("to-old").c_str()), 0);
    // A dangling link, through a chain of two: the file it names is made.
    ASSERT_EQ(::symlink("real/missing.bmp", path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("dangling", path("to-dangling").c_str()), 0);
    // A link to a folder that does not exist cannot be written.
    ASSERT_EQ(::symlink("nowhere/x.bmp", path("lost").c_str()), 0);

    EXPECT_EQ(draw(path("to-old")).status, 0);
    EXPECT_TRUE(holds(path("real/old.bmp"), card_));
    EXPECT_EQ(draw(path("to-dangling")).status, 0);
    EXPECT_TRUE(holds(path("real/missing.bmp"), card_));
    // PNG takes the same way.
    ASSERT_EQ(::symlink("real/new.png", path("to-png").c_str()), 0);
    EXPECT_EQ(draw(path("to-png"), {"--format", "png"}).status, 0);
    EXPECT_TRUE(fileBytes(path("real/new.png")).value_or("").starts_with("\x89PNG\r\n\x1a\n"));
    const Outcome lost = draw(path("lost"));
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.err, "Cannot create file \"" + path("lost") + "\". No such file or directory\n");

    for (const char *link : {"to-old", "dangling", "to-dangling", "to-png", "lost"})
        EXPECT_EQ(kindOf(path(link)), mode_t(S_IFLNK)) << link << " must stay a link";
    EXPECT_EQ(entries(path("real")), (Names{"missing.bmp", "new.png", "old.bmp"}));
}

TEST_F(WriteTargets, PipesAndStandardOutputAreWrittenInto)
{
    // A FIFO: read by another process, still a FIFO afterwards.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
    std::string fromFifo;
    std::thread reader([&] {
        const int fd = ::open(path("fifo").c_str(), O_RDONLY);
        fromFifo = readAll(fd);
        ::close(fd);
    });
    const Outcome fifo = draw(path("fifo"));
    reader.join();
    EXPECT_EQ(fifo.status, 0) << fifo.err;
    EXPECT_EQ(fromFifo, card_);
    EXPECT_EQ(kindOf(path("fifo")), mode_t(S_IFIFO));

    // Standard output, a pipe, as "-" and as /dev/stdout; PNG when asked.
    for (const char *output : {"-", "/dev/stdout"}) {
        const Outcome r = draw(output);
        EXPECT_EQ(r.status, 0) << output << ": " << r.err;
        EXPECT_EQ(r.out, card_) << output;
    }
    const Outcome png = draw("-", {"--format", "png"});
    EXPECT_EQ(png.status, 0) << png.err;
    EXPECT_TRUE(png.out.starts_with("\x89PNG\r\n\x1a\n")) << "have " << png.out.substr(0, 8);
    EXPECT_EQ(kindOf("/dev/stdout"), mode_t(S_IFLNK));
    EXPECT_EQ(entries(dir_), (Names{"fifo"}));
}

TEST_F(WriteTargets, StandardOutputThatIsAFileIsWrittenWhereItStands)
{
    const int fd = ::open(path("redirected.bmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    Program program;
    program.args = cardArgs("-");
    program.output = fd;
    const Outcome r = program.run();
    ::close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds(path("redirected.bmp"), card_));
}

TEST_F(WriteTargets, DevicesAreWrittenIntoNeverReplaced)
{
    // A node of the system's null device, made in the test's folder.
    if (::mknod(path("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    const Outcome r = draw(path("null"));
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat info {};
    ASSERT_EQ(::lstat(path("null").c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device must stay a device";
    EXPECT_EQ(info.st_rdev, ::makedev(1, 3));
    EXPECT_EQ(entries(dir_), (Names{"null"}));
}

TEST_F(WriteTargets, ASocketOrAFolderIsRefusedAndKept)
{
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = path("socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0755), 0);

    const struct {
        const char *name;
        const char *reason;
    } cases[] = {{"socket", "No such device or address"}, {"folder", "Is a directory"}};
    for (const auto &c : cases) {
        const Outcome r = draw(path(c.name));
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "Cannot create file \"" + path(c.name) + "\". " + c.reason + "\n");
    }
    ::close(sock);
    EXPECT_EQ(kindOf(path("socket")), mode_t(S_IFSOCK));
    EXPECT_EQ(entries(path("folder")), Names{});
    EXPECT_EQ(entries(dir_), (Names{"folder", "socket"}));
}

TEST_F(WriteTargets, AFolderThatIsNotWritableHasItsFilesRewrittenInPlace)
{
    ASSERT_EQ(::mkdir(path("shut").c_str(), 0777), 0);
    putFile(path("shut/card.bmp"), "old", 0666);
    putFile(path("shut/locked.bmp"), "locked", 0444);
    putFile(path("shut/card.png"), std::string(50000, 'o'), 0666);
    ASSERT_EQ(::chmod(path("shut").c_str(), 0555), 0);

    const Outcome rewritten = draw(path("shut/card.bmp"), {}, true);
    EXPECT_EQ(rewritten.status, 0) << rewritten.err;
    EXPECT_TRUE(holds(path("shut/card.bmp"), card_));

    // PNG, whose size is known only once it is made, likewise.
    const Outcome png = draw(path("shut/card.png"), {"--format", "png"}, true);
    EXPECT_EQ(png.status, 0) << png.err;
    const std::string pngBytes = fileBytes(path("shut/card.png")).value_or("");
    EXPECT_TRUE(pngBytes.starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_LT(pngBytes.size(), 50000u) << "the old file's longer tail is cut off";

    const Outcome created = draw(path("shut/new.bmp"), {}, true);
    EXPECT_EQ(created.status, 1);
    EXPECT_EQ(created.err,
              "Cannot create file \"" + path("shut/new.bmp") + "\". Permission denied\n");
    const Outcome locked = draw(path("shut/locked.bmp"), {}, true);
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.err,
              "Cannot create file \"" + path("shut/locked.bmp") + "\". Permission denied\n");
    EXPECT_TRUE(holds(path("shut/locked.bmp"), "locked"));
    EXPECT_EQ(entries(path("shut")), (Names{"card.bmp", "card.png", "locked.bmp"}));
}

// In a sticky folder (as /tmp is) a user may not replace another's file,
// but may write it when its mode allows: it is rewritten in place.
TEST_F(WriteTargets, AnotherUsersWritableFileInAStickyFolderIsRewrittenInPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the file while nobody writes it";
    ASSERT_EQ(::mkdir(path("sticky").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(path("sticky").c_str(), 01777), 0);
    putFile(path("sticky/card.bmp"), "old", 0666);
    const Outcome r = draw(path("sticky/card.bmp"), {}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holds(path("sticky/card.bmp"), card_));
    struct stat info {};
    ::stat(path("sticky/card.bmp").c_str(), &info);
    EXPECT_EQ(info.st_uid, uid_t(0)) << "the file is the owner's still";
    EXPECT_EQ(entries(path("sticky")), Names{"card.bmp"});
}

TEST_F(WriteTargets, AnAppendOnlyFolderGetsNoLeftovers)
{
    ASSERT_EQ(::mkdir(path("log").c_str(), 0755), 0);
    putFile(path("log/card.bmp"), "old");
    const int folder = ::open(path("log").c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    const bool set = ::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_APPEND_FL, ::ioctl(folder, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(folder);
    if (!set)
        GTEST_SKIP() << "cannot make a folder append-only here: " << std::strerror(errno);

    const Outcome replaced = draw(path("log/card.bmp"));
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_TRUE(holds(path("log/card.bmp"), card_));
    const Outcome added = draw(path("log/new.bmp"));
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_TRUE(holds(path("log/new.bmp"), card_));
    EXPECT_EQ(entries(path("log")), (Names{"card.bmp", "new.bmp"}));
}

TEST_F(WriteTargets, AFullFileSystemFailsBeforeTheOldFileIsTouched)
{
    // A file system of 64 KiB holding the old file and a filler: the space
    // left, with the old file's, is less than the card's 25 KiB.
    const std::string small = path("small");
    ASSERT_EQ(::mkdir(small.c_str(), 0777), 0);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k,mode=0777") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    mounts_.push_back(small);
    const std::string old(3000, 'o');
    putFile(small + "/card.bmp", old, 0666);
    putFile(small + "/filler", std::string(53248, 'f'), 0666);

    // Replaced beside: the write fails part way, the old file stays whole.
    const Outcome beside = draw(small + "/card.bmp");
    EXPECT_EQ(beside.status, 1);
    EXPECT_EQ(beside.err, "Stream write error: No space left on device\n");
    EXPECT_TRUE(holds(small + "/card.bmp", old));
    EXPECT_EQ(entries(small), (Names{"card.bmp", "filler"}));

    // Rewritten in place (the folder not writable): refused before a byte
    // of the old file changes.
    ASSERT_EQ(::chmod(small.c_str(), 0555), 0);
    const Outcome inPlace = draw(small + "/card.bmp", {}, true);
    EXPECT_EQ(inPlace.status, 1);
    EXPECT_EQ(inPlace.err,
              "Cannot create file \"" + small + "/card.bmp\". No space left on device\n");
    EXPECT_TRUE(holds(small + "/card.bmp", old));
    EXPECT_EQ(entries(small), (Names{"card.bmp", "filler"}));
}

TEST_F(WriteTargets, AWriteThatFailsSaysWhy)
{
    // A device that is always full, alone and as a batch's output.
    const Outcome alone = draw("/dev/full");
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, "Stream write error: No space left on device\n");

    putFile(path("cards.jsonl"), "{\"output\": \"/dev/full\"}\n{\"output\": \"ok.bmp\"}\n");
    Program batch;
    batch.args = {"--no-fit", "--width", "90", "--height", "70", "--time", "2024-05-01 12:34:56",
                  "--batch", path("cards.jsonl")};
    batch.folder = dir_;
    const Outcome both = batch.run();
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.err, "line 1: Stream write error: No space left on device\n"
                        "1 card written, 1 failed\n");
    EXPECT_TRUE(holds(path("ok.bmp"), card_));
}

TEST_F(WriteTargets, NamesThatAreNotUtf8AreKeptAsBytes)
{
    const std::string cafe = "caf\xE9";  // Latin-1 é: not UTF-8
    EXPECT_EQ(draw(path(cafe + ".bmp")).status, 0);
    EXPECT_TRUE(holds(path(cafe + ".bmp"), card_));

    // The card as an avatar and a text file under such names.
    putFile(path(cafe + ".txt"), "body");
    const Outcome read = draw(path("out.bmp"), {"--avatar", path(cafe + ".bmp"), "--text-file",
                                                path(cafe + ".txt")});
    EXPECT_EQ(read.status, 0) << read.err;

    const Outcome missing = draw(path("out.bmp"), {"--avatar", path(cafe + "-none.bmp")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "Cannot open file \"" + path("caf\\xE9-none.bmp") + "\". No such file or directory\n");
    const Outcome cannot = draw(path(cafe + "/x.bmp"));
    EXPECT_EQ(cannot.err,
              "Cannot create file \"" + path("caf\\xE9/x.bmp") + "\". No such file or directory\n");
    // A batch in a folder of such a name: relative outputs land beside it.
    ASSERT_EQ(::mkdir(path(cafe).c_str(), 0755), 0);
    putFile(path(cafe + "/cards.jsonl"),
            "{\"fit\": false, \"width\": 90, \"height\": 70, \"time\": \"2024-05-01 12:34:56\", "
            "\"output\": \"card.bmp\"}\n");
    Program batch;
    batch.args = {"--batch", path(cafe + "/cards.jsonl")};
    const Outcome ran = batch.run();
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(holds(path(cafe + "/card.bmp"), card_));
    EXPECT_EQ(entries(dir_), (Names{"caf\xE9", "caf\xE9.bmp", "caf\xE9.txt", "out.bmp"}));
}

// Kills a big save at random moments: every time, the folder holds the old
// file or the complete new one, and nothing else. Half the saves are PNG,
// whose encoding takes most of the run, so that many kills land while the
// new file is being written.
TEST_F(WriteTargets, AKilledSaveLeavesTheOldFileOrTheNewOne)
{
    struct Save {
        std::vector<std::string> args;
        std::string card;          // the file a whole run writes
        long long microseconds;    // how long a whole run takes
    };
    std::vector<Save> saves;
    for (const char *format : {"bmp", "png"}) {
        Save save{{"--no-fit", "--width", "4000", "--height", "4000", "--time",
                   "2024-05-01 12:34:56", "--format", format},
                  {},
                  0};
        Program whole;
        whole.args = save.args;
        whole.args.push_back(path("new"));
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(whole.run().status, 0);
        save.microseconds = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
        save.card = fileBytes(path("new")).value_or("");
        ::unlink(path("new").c_str());
        saves.push_back(save);
    }

    const std::string old = "old";
    std::mt19937 random(20240501);
    int sawOld = 0;
    int sawNew = 0;
    constexpr int kKills = 16;
    for (int kill = 0; kill < kKills; ++kill) {
        const Save &save = saves[std::size_t(kill % 2)];
        putFile(path("card"), old);
        Program program;
        program.args = save.args;
        program.args.push_back(path("card"));
        const pid_t child = program.start();
        // From a fifth of the run, which is drawing, to a little past its
        // end, when the new file may be in place.
        std::uniform_int_distribution<long long> when(save.microseconds / 5,
                                                      save.microseconds * 11 / 10);
        std::this_thread::sleep_for(std::chrono::microseconds(when(random)));
        ::kill(child, SIGKILL);
        program.finish(child);
        EXPECT_EQ(entries(dir_), Names{"card"}) << "kill " << kill;
        const std::optional<std::string> left = fileBytes(path("card"));
        ASSERT_TRUE(left);
        if (*left == old)
            ++sawOld;
        else if (*left == save.card)
            ++sawNew;
        else
            ADD_FAILURE() << "kill " << kill << ": a file of " << left->size()
                          << " bytes, neither the old file nor the new one";
    }
    std::printf("killed %d saves: %d left the old file, %d the new one\n", kKills, sawOld, sawNew);
}

} // namespace
