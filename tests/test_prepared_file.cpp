// Files written now and put in place later (prepareFileSafely), as a batch's
// committer does: nothing shows under the name before commit(), the old
// file stays whole until then, and a file never committed leaves nothing.

#include "codec/errors.h"
#include "codec/safe_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

platform::FileContent bytes(std::string text)
{
    return {text.size(), [text](platform::ByteSink &sink) { sink.write(text.data(), text.size()); }};
}

std::string read(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::set<std::string> entries(const fs::path &folder)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class PreparedFile : public testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/vellora-prepared-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr) << std::strerror(errno);
        dir_ = name;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(PreparedFile, ShowsNothingUntilCommittedAndLeavesNothingUncommitted)
{
    const fs::path fresh = dir_ / "new.bmp";
    const fs::path old = dir_ / "old.bmp";
    std::ofstream(old) << "old";
    ::chmod(old.c_str(), 0640);
    {
        platform::PreparedFile made = platform::prepareFileSafely(fresh, bytes("new card"));
        platform::PreparedFile replacing = platform::prepareFileSafely(old, bytes("new card"));
        ASSERT_TRUE(made.pending());
        ASSERT_TRUE(replacing.pending());
        EXPECT_EQ(entries(dir_), (std::set<std::string>{"old.bmp"})) << "a name before commit()";
        EXPECT_EQ(read(old), "old");
        made.commit();
        replacing.commit();
        EXPECT_FALSE(made.pending());
    }
    EXPECT_EQ(read(fresh), "new card");
    EXPECT_EQ(read(old), "new card");
    struct stat info {};
    ::stat(old.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "the replaced file's mode";
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"new.bmp", "old.bmp"}));

    {
        platform::PreparedFile dropped = platform::prepareFileSafely(old, bytes("never"));
        platform::PreparedFile droppedNew = platform::prepareFileSafely(dir_ / "never.bmp", bytes("x"));
        EXPECT_TRUE(dropped.pending() && droppedNew.pending());
    }
    EXPECT_EQ(read(old), "new card");
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"new.bmp", "old.bmp"}));

    // A device is written into at once: nothing waits.
    platform::PreparedFile device = platform::prepareFileSafely("/dev/null", bytes("x"));
    EXPECT_FALSE(device.pending());
    EXPECT_THROW(platform::prepareFileSafely((dir_ / "no/such/a.bmp").string(), bytes("x")),
                 platform::Error);
}

// commit() can hand over the file it replaced instead of freeing it, so
// that a batch frees replaced files off its committing thread: the
// descriptor holds the old file, which no name reaches any more.
TEST_F(PreparedFile, TheReplacedFileIsHandedOverHeldOpen)
{
    const fs::path old = dir_ / "old.bmp";
    std::ofstream(old) << "old";
    struct stat before {};
    ASSERT_EQ(::stat(old.c_str(), &before), 0);
    platform::PreparedFile replacing = platform::prepareFileSafely(old, bytes("new card"));
    platform::PreparedFile made = platform::prepareFileSafely(dir_ / "new.bmp", bytes("x"));
    int replaced = 0;
    replacing.commit(&replaced);
    ASSERT_GE(replaced, 0);
    struct stat held {};
    EXPECT_EQ(::fstat(replaced, &held), 0);
    EXPECT_EQ(held.st_ino, before.st_ino) << "not the replaced file";
    EXPECT_EQ(held.st_nlink, 0u) << "the replaced file still has a name";
    ::close(replaced);
    EXPECT_EQ(read(old), "new card");
    made.commit(&replaced);
    EXPECT_EQ(replaced, -1) << "a new name replaces nothing";
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"new.bmp", "old.bmp"}));
}

// In a sticky folder a user may not replace another's file, but may write
// it when its mode allows: commit() rewrites it in place from the new file.
TEST_F(PreparedFile, AnotherUsersWritableFileInAStickyFolderIsRewrittenInPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the file while nobody writes it";
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    const fs::path card = dir_ / "card.bmp";
    std::ofstream(card) << "old";
    ASSERT_EQ(::chmod(card.c_str(), 0666), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t kNobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(3);
        try {
            platform::PreparedFile file = platform::prepareFileSafely(card, bytes("the new card"));
            if (!file.pending())
                ::_exit(4);
            file.commit();
        } catch (...) {
            ::_exit(5);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read(card), "the new card");
    struct stat info {};
    ::stat(card.c_str(), &info);
    EXPECT_EQ(info.st_uid, uid_t(0)) << "the file is the owner's still";
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"card.bmp"}));
}

} // namespace
