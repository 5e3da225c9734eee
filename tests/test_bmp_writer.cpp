/*
 * Checks the BMP encoder and the file writer from the outside, by the bytes they give and by what
 * a folder holds afterwards. The encoder tests compare its output with a file built independently,
 * with the project's own decoder and with Qt's. The file tests run in a temporary folder of their
 * own and look at contents, mode bits, links and leftover names after a write that succeeds or
 * fails. Error texts are compared as strings, so an empty string stands for success. Tests that
 * need another user or a resource limit do the write in a forked child, which sends its result
 * back through a pipe.
 */
#include "codec/bmp.h"
#include "bmp_fixtures.h"
#include "codec/errors.h"
#include "codec/safe_write.h"
#include "qt_picture.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>

#include <grp.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bmpfix;

namespace {

using platform::Picture;

// The same size and seed give the same pixels, so a test may build a picture twice and treat the
// copies as equal. Alpha is fixed at 255 because the file stores that byte for each pixel: an
// opaque picture comes back from a round trip unchanged.
Picture randomPicture(int width, int height, quint32 seed)
{
    QRandomGenerator random(seed);
    Picture image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, 0xff000000 | random.bounded(0x1000000u));
    return image;
}

// Returns the text of a platform::Error, or an empty string when the write succeeds. Other
// exception types pass through to the caller.
std::string errorOfWrite(const QString &path, const Picture &image)
{
    try {
        platform::writeBmpFile(path.toStdString(), image);
    } catch (const platform::Error &e) {
        return e.what();
    }
    return {};
}

std::string contents(const QString &path)
{
    // The marker text keeps a file that cannot be opened apart from one that is merely empty.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "<unreadable>";
}

// Qt's own BMP reader, as a witness: the picture it reads from `bytes`.
Picture qtRead(const std::string &bytes)
{
    // Bytes that Qt rejects give a null picture, which the caller must test for before comparing
    // pixels.
    QImage qt;
    if (!qt.loadFromData(QByteArrayView(bytes.data(), qsizetype(bytes.size())), "BMP"))
        return {};
    return testing_support::fromQImage(qt);
}

// The file the writer must give, built here byte by byte: the headers, then
// the rows bottom-up as blue, green, red and 255.
std::string expectedFile(const Picture &image)
{
    // Least significant byte first: 70 becomes 70, 0, 0, 0. The braces build the string from four
    // separate chars, so zero bytes are kept and do not end it.
    const auto u32 = [](std::uint32_t v) {
        return std::string{char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
    };
    const auto w = std::uint32_t(image.width());
    const auto h = std::uint32_t(image.height());
    // The pixels start at 54, after a 14-byte file header and a 40-byte info header. A 2 x 2
    // picture gives 54 + 4 * 2 * 2 = 70 bytes.
    std::string out = "BM" + u32(54 + 4 * w * h) + u32(0) + u32(54);
    // The four braced chars are two 16-bit fields, 1 plane and 32 bits a pixel.
    out += u32(40) + u32(w) + u32(h) + std::string{1, 0, 32, 0} + u32(0) + u32(4 * w * h) +
           u32(0) + u32(0) + u32(0) + u32(0);
    // Rows need no padding: at four bytes a pixel, a row's length is already a multiple of four,
    // as BMP requires.
    for (int y = image.height() - 1; y >= 0; --y)
        for (int x = 0; x < image.width(); ++x) {
            const platform::Rgb p = image.pixel(x, y);
            out += {char(platform::blueOf(p)), char(platform::greenOf(p)), char(platform::redOf(p)), char(0xff)};
        }
    return out;
}

// Makes a mismatch readable in the test's output, where raw bytes would include zeros and control
// characters.
std::string hexOf(const std::string &bytes)
{
    return QByteArray::fromStdString(bytes).toHex(' ').toStdString();
}

// Runs `body` in a child process and returns the text it returns. With
// `asUser`, a root parent's child drops to nobody first, so that permission
// checks hold as they do for a user (CI runs as root).
std::string inChild(const std::function<std::string()> &body, bool asUser = false)
{
    // The child is there because dropping privileges, ignoring a signal or lowering a limit would
    // otherwise last for the rest of the test process.
    int fds[2];
    if (::pipe(fds) != 0)
        return "<no pipe>";
    const pid_t child = ::fork();
    if (child < 0)
        return "<no fork>";
    if (child == 0) {
        ::close(fds[0]);
        std::string result;
        constexpr uid_t kNobody = 65534;
        // The order matters: groups first, then the group id, then the user id. Once setuid() has
        // given up root, the other two calls would no longer be permitted. When the tests do not
        // run as root, the body simply runs as the current user.
        if (asUser && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            result = "<cannot become nobody>";
        else
            result = body();
        // The child then leaves by _exit(), so it neither returns into the test runner nor runs
        // the destructors of objects copied by the fork, such as the temporary folder's, which
        // would delete files the parent still needs.
        [[maybe_unused]] const ssize_t sent = ::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[256];
    // Reading ends when no write end is open, which is why the parent closes its own copy first.
    // The pipe is drained before waitpid(), since a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        result.append(buffer, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A killed child gives a marker text, so its death cannot pass for the empty string of a
    // successful write.
    if (!WIFEXITED(status))
        return "<child ended by signal " + std::to_string(WTERMSIG(status)) + ">";
    return result;
}

TEST(BmpWriter, WritesTheExactFile)
{
    Picture image(2, 2);
    image.setPixel(0, 0, 0xffff0000); // top row: red, green
    image.setPixel(1, 0, 0xff00ff00);
    image.setPixel(0, 1, 0xff0000ff); // bottom row: blue, a grey with no alpha
    image.setPixel(1, 1, 0x00123456);
    // The size field is 70, from 54 bytes of headers and 16 of pixels. The last pixel, 0x00123456,
    // is expected as 0x56, 0x34, 0x12, 255: its alpha of 0 is not carried over.
    const std::string want = bytesOf({
        'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,             // file header
        40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 32, 0,            // size, width, height, planes, bits
        0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,             // compression, image size, resolutions
        0, 0, 0, 0, 0, 0, 0, 0,                                      // colours used, important
        0xff, 0, 0, 255, 0x56, 0x34, 0x12, 255,                      // bottom row first
        0, 0, 0xff, 255, 0, 0xff, 0, 255,
    });
    EXPECT_EQ(hexOf(platform::encodeBmp(image)), hexOf(want));
    EXPECT_EQ(platform::bmpFileSize(image), want.size());
}

TEST(BmpWriter, FileSizeIsHeaderPlusFourBytesAPixel)
{
    // Odd widths would show any row padding: 3 x 2 must give 54 + 24 = 78 bytes.
    for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {7, 5}, {640, 1}, {1, 480}}) {
        const Picture image = randomPicture(w, h, 1);
        const std::string bytes = platform::encodeBmp(image);
        EXPECT_EQ(bytes.size(), std::size_t(54 + 4 * w * h)) << w << "x" << h;
        EXPECT_EQ(platform::bmpFileSize(image), bytes.size()) << w << "x" << h;
    }
}

TEST(BmpWriter, RoundTripsAndQtsReaderSeesTheSamePixels)
{
    // The picture and its expected result differ in one pixel only, 0x00abcdef against 0xffabcdef,
    // so the comparison shows that alpha alone changes.
    Picture withAlpha = randomPicture(5, 3, 7);
    withAlpha.setPixel(0, 0, 0x00abcdef); // no alpha: the file stores it opaque
    Picture opaque = withAlpha;
    opaque.setPixel(0, 0, 0xffabcdef);
    const struct {
        const char *name;
        Picture image;
        Picture want;
    } cases[] = {
        {"noise", randomPicture(13, 9, 3), randomPicture(13, 9, 3)},
        {"one pixel", randomPicture(1, 1, 4), randomPicture(1, 1, 4)},
        {"alpha byte not 255", withAlpha, opaque},
    };
    for (const auto &c : cases) {
        const std::string bytes = platform::encodeBmp(c.image);
        EXPECT_EQ(differences(platform::decodeBmp(bytes), pixelsOf(c.want)), "") << c.name << ": our reader";
        const Picture qt = qtRead(bytes);
        ASSERT_FALSE(qt.isNull()) << c.name;
        EXPECT_EQ(differences(qt, pixelsOf(c.want)), "") << c.name << ": Qt's reader";
    }
}

// Rows are written a piece at a time; the pieces must join into exactly the
// file built here whole, however the rows fall into pieces.
TEST(BmpWriter, WritesInPiecesExactlyTheWholeFile)
{
    // Keeps the joined bytes for comparison and counts the calls, so that one single large write
    // would not pass.
    struct Pieces : platform::ByteSink {
        std::string bytes;
        int count = 0;
        void write(const char *data, std::size_t size) override
        {
            bytes.append(data, size);
            ++count;
        }
    };
    // 2800-byte rows: 93 to a piece, the last piece short; then rows wider
    // than a piece, one to a piece.
    for (const auto &[w, h] : {std::pair{700, 301}, std::pair{70000, 5}}) {
        const Picture image = randomPicture(w, h, 37);
        Pieces sink;
        platform::writeBmp(image, sink);
        // The 301 rows split into 93, 93, 93 and 22, and the 5 wide rows into one piece each, so
        // both pictures give more than three writes.
        EXPECT_GT(sink.count, 3) << w << "x" << h << ": the rows come in pieces";
        EXPECT_TRUE(sink.bytes == expectedFile(image)) << w << "x" << h;
        EXPECT_EQ(platform::encodeBmp(image), sink.bytes) << w << "x" << h;
        EXPECT_EQ(platform::decodeBmp(sink.bytes), image) << w << "x" << h;
    }
}

TEST(ErrorTexts, ShowBytesThatAreNotUtf8Escaped)
{
    const struct {
        const char *name;
        const char *shown;
    } cases[] = {
        {"card.bmp", "card.bmp"},
        {"名片.bmp", "名片.bmp"},
        {"caf\xE9.bmp", "caf\\xE9.bmp"},
        {"\xFF\xFE", "\\xFF\\xFE"},
        {"\xE5\x90", "\\xE5\\x90"},             // a sequence cut short
        {"\xC0\xAF", "\\xC0\\xAF"},             // an overlong form of "/"
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},     // a surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, // past U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // U+1F600 stays
    };
    // The expected text labels a failure because it is valid UTF-8, while the name itself may not
    // be.
    for (const auto &c : cases)
        EXPECT_EQ(platform::shownFileName(c.name), c.shown) << c.shown;
    EXPECT_EQ(platform::cannotCreateFile("a\xE9", ENOENT).what(),
              std::string("Cannot create file \"a\\xE9\". No such file or directory"));
}

TEST(BmpWriter, RefusesAnEmptyPicture)
{
    EXPECT_THROW(platform::encodeBmp(Picture()), platform::Error);
    // One zero dimension is enough to make a picture empty.
    EXPECT_THROW(platform::bmpFileSize(Picture(0, 5)), platform::Error);
    QTemporaryDir dir;
    const QString path = dir.filePath("empty.bmp");
    EXPECT_EQ(errorOfWrite(path, Picture()), "Bitmap image is not valid");
    EXPECT_FALSE(QFile::exists(path)) << "have a file, want none for an empty picture";
}

class BmpFileWriter : public testing::Test {
protected:
    QString path(const QString &name) const { return dir_.filePath(name); }

    // The folder's entries other than `keep`: leftovers of a failed write.
    QStringList othersThan(const QStringList &keep) const
    {
        // Hidden entries are listed too, otherwise a leftover temporary file whose name begins
        // with a dot would go unnoticed.
        QStringList names = QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &k : keep)
            names.removeAll(k);
        return names;
    }

    static mode_t modeOf(const QString &file)
    {
        // Zeroed first, so a stat() that fails yields mode 0 instead of leftover stack contents.
        struct stat info {};
        ::stat(file.toUtf8().constData(), &info);
        // Drops the file type bits and keeps the permissions with the set-id and sticky bits.
        return info.st_mode & 07777;
    }

    QTemporaryDir dir_;
};

TEST_F(BmpFileWriter, WritesANewFileWithTheUmasksMode)
{
    // The umask belongs to the whole process, so the old one is put back right after the write,
    // before the checks.
    const mode_t old = ::umask(027);
    const QString file = path(QString::fromUtf8("名片.bmp"));
    const Picture image = randomPicture(4, 3, 9);
    platform::writeBmpFile(file.toStdString(), image);
    ::umask(old);
    EXPECT_EQ(contents(file), platform::encodeBmp(image));
    EXPECT_EQ(modeOf(file), mode_t(0640)) << "0666 less a umask of 027";
    EXPECT_EQ(othersThan({QString::fromUtf8("名片.bmp")}), QStringList());
}

TEST_F(BmpFileWriter, ReplacesAFileKeepingItsMode)
{
    const QString file = path("card.bmp");
    QFile old(file);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // Far longer than the new file's 54 + 36 = 90 bytes, so an old tail left behind would show in
    // the comparison.
    old.write(QByteArray(100000, 'o'));
    old.close();
    // A mode that a new file would not get by chance: a umask of 022, for one, would give 0644.
    ASSERT_EQ(::chmod(file.toUtf8().constData(), 0604), 0);

    const Picture image = randomPicture(3, 3, 11);
    platform::writeBmpFile(file.toStdString(), image);
    EXPECT_EQ(contents(file), platform::encodeBmp(image));
    EXPECT_EQ(modeOf(file), mode_t(0604));
    EXPECT_EQ(othersThan({"card.bmp"}), QStringList());
}

TEST_F(BmpFileWriter, WritesThroughASymbolicLink)
{
    const QString real = path("real.bmp");
    // Opening the unnamed QFile creates an empty file, which is closed again at the end of the
    // statement.
    ASSERT_TRUE(QFile(real).open(QIODevice::WriteOnly));
    ASSERT_TRUE(QFile::link(real, path("link.bmp")));
    const Picture image = randomPicture(2, 2, 13);
    platform::writeBmpFile(path("link.bmp").toStdString(), image);
    EXPECT_EQ(contents(real), platform::encodeBmp(image)) << "the file the link names";
    EXPECT_TRUE(QFileInfo(path("link.bmp")).isSymLink()) << "have the link replaced, want it kept";
}

TEST_F(BmpFileWriter, ReportsPathsThatCannotBeCreated)
{
    const QString plain = path("plain");
    ASSERT_TRUE(QFile(plain).open(QIODevice::WriteOnly));
    const Picture image = randomPicture(2, 2, 17);
    const auto want = [](const QString &file, const char *reason) {
        return "Cannot create file \"" + file.toStdString() + "\". " + reason;
    };
    // Paths under a regular file fail with ENOTDIR even for root.
    EXPECT_EQ(errorOfWrite(plain + "/x.bmp", image), want(plain + "/x.bmp", "Not a directory"));
    // The missing folder must not be created on the way; the check of the entries below would list
    // it.
    EXPECT_EQ(errorOfWrite(path("missing/x.bmp"), image), want(path("missing/x.bmp"), "No such file or directory"));
    EXPECT_EQ(errorOfWrite(dir_.path(), image), want(dir_.path(), "Is a directory"));
    EXPECT_EQ(othersThan({"plain"}), QStringList());
}

TEST_F(BmpFileWriter, KeepsToTheNameLimitOfTheTarget)
{
    // A temporary name made by adding to the target's name would pass the limit and fail, though
    // the target itself is allowed.
    const QString name = QString(251, 'n') + ".bmp"; // 255 bytes, the longest name
    platform::writeBmpFile(path(name).toStdString(), randomPicture(2, 2, 29));
    EXPECT_TRUE(QFile::exists(path(name)));
    EXPECT_EQ(othersThan({name}), QStringList());
}

// QTemporaryDir makes a folder that only its owner may enter, so the mode is widened before a
// child running as another user works in it.
class BmpFileWriterAsUser : public BmpFileWriter {
protected:
    void SetUp() override
    {
        // Let the child, perhaps nobody, reach the folder.
        ASSERT_EQ(::chmod(dir_.path().toUtf8().constData(), 0777), 0);
    }

    // The mode is set last, since a read-only file could not be opened for writing by an ordinary
    // user. chmod() also sets it exactly, whatever the umask.
    void makeFile(const QString &file, const QByteArray &bytes, mode_t mode)
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        ASSERT_EQ(::chmod(file.toUtf8().constData(), mode), 0);
    }
};

TEST_F(BmpFileWriterAsUser, RefusesAFileTheUserMayNotWrite)
{
    const QString file = path("locked.bmp");
    // The folder is open to everyone, so the refusal has to come from the file's own mode; being
    // able to replace it by a rename is not enough.
    makeFile(file, "old", 0444);
    const std::string error = inChild([&] { return errorOfWrite(file, randomPicture(2, 2, 19)); }, true);
    EXPECT_EQ(error, "Cannot create file \"" + file.toStdString() + "\". Permission denied");
    EXPECT_EQ(contents(file), "old");
}

TEST_F(BmpFileWriterAsUser, WritesInPlaceWhereNoFileMayBeCreated)
{
    const QString folder = path("shut");
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString file = folder + "/card.bmp";
    makeFile(file, "old", 0666);
    // With no write permission on the folder, neither a temporary file nor a rename is possible,
    // but the file itself can still be opened and written. The mode is restored at the end so that
    // an ordinary user can delete the folder's contents.
    ASSERT_EQ(::chmod(folder.toUtf8().constData(), 0555), 0);
    const Picture image = randomPicture(3, 2, 31);
    EXPECT_EQ(inChild([&] { return errorOfWrite(file, image); }, true), "");
    EXPECT_EQ(contents(file), platform::encodeBmp(image));
    const QString created = folder + "/new.bmp";
    // The same folder refuses a name that does not exist yet, because there is no file to write in
    // place.
    EXPECT_EQ(inChild([&] { return errorOfWrite(created, image); }, true),
              "Cannot create file \"" + created.toStdString() + "\". Permission denied");
    ::chmod(folder.toUtf8().constData(), 0755);
}

// A write that fails part way, made real by a file-size limit in a child
// process (with SIGXFSZ ignored, write() fails with EFBIG; the limit holds for
// root too). The old file must survive whole and no temporary file remain.
TEST_F(BmpFileWriter, AWriteFailingPartWayLeavesTheOldFile)
{
    const QString file = path("card.bmp");
    // Written by the parent before the limit exists, so it may be longer than the 4096 bytes
    // allowed to the child.
    const QByteArray old(5000, 'o');
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(old);
    f.close();

    const std::string error = inChild([&] {
        // The signal's default action would kill the child, and the parent would get the signal
        // marker instead of the error text.
        std::signal(SIGXFSZ, SIG_IGN);
        // The picture needs 64 * 64 * 4 + 54 = 16438 bytes, so the limit is met part way through.
        // It applies to regular files and not to pipes, so the error text still reaches the
        // parent.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return errorOfWrite(file, randomPicture(64, 64, 23)); // 16 KiB + 54
    });
    // The text differs from the "Cannot create file" errors because here the file could be opened
    // and a later write failed.
    EXPECT_EQ(error, "Stream write error");
    EXPECT_EQ(contents(file), old.toStdString()) << "the old file must stay whole";
    EXPECT_EQ(othersThan({"card.bmp"}), QStringList());
}

} // namespace
