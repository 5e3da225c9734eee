// The command-line renderer, run as the real program: what it writes, where,
// in which format, and how it fails. What the card looks like is the card
// engine's business and is tested there.

#include "card_process.h"
#include "codec/bmp.h"
#include "picture_fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QBuffer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <gif_lib.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr char kTime[] = "2024-05-01 12:34:56";

using Outcome = CardRun;

class CardCli : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        QImage face(8, 8, QImage::Format_RGB32);
        face.fill(qRgb(40, 120, 200));
        QFile file(path("face.bmp"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bmpBytes(face));
    }

    // `name` in the test's folder; an absolute path stays as it is.
    QString path(const QString &name) const { return QDir(dir_.path()).filePath(name); }

    // Runs vellora-card in the test's folder (see runCard).
    Outcome run(const QStringList &args, const QByteArray &input = {}) const
    {
        return runCard(dir_.path(), args, input, extraEnvironment_);
    }

    // A small fixed-size card with the test's avatar and a fixed time, plus
    // `extra`, written to `output`.
    Outcome draw(const QString &output, const QStringList &extra = {}) const
    {
        QStringList args{"--avatar", path("face.bmp"), "--no-fit", "--width", "120",
                         "--height", "90", "--time", kTime};
        return run(args + extra + QStringList{output});
    }

    // The card drawn (to "card.bmp") with an avatar file of these bytes.
    Outcome drawWithAvatar(const QByteArray &bytes) const
    {
        QFile file(path("damaged"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            ADD_FAILURE() << "cannot write the avatar file";
        file.close();
        return draw("card.bmp", {"--avatar", path("damaged")});
    }

    QByteArray contents(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QStringList entries() const
    {
        return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir_;
    QProcessEnvironment extraEnvironment_;  // set for the program besides the rest
};

std::string show(const QByteArray &bytes) { return bytes.toStdString(); }

TEST_F(CardCli, TheDesktopsFontSettingsLeaveCardsAlone)
{
    // Font settings a desktop may choose in its fontconfig files: no
    // anti-aliasing, the auto-hinter, sub-pixel colour, no hinting.
    const QString config = path("fonts.conf");
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="no">/etc/fonts/fonts.conf</include>
  <match target="font">
    <edit name="antialias" mode="assign"><bool>false</bool></edit>
    <edit name="autohint" mode="assign"><bool>true</bool></edit>
    <edit name="rgba" mode="assign"><const>rgb</const></edit>
    <edit name="hintstyle" mode="assign"><const>hintnone</const></edit>
  </match>
</fontconfig>
)");
    file.close();
    for (const char *face : {"宋体", "DejaVu Sans"}) {
        const QStringList texts{"--font", QString::fromUtf8(face), "--nick", "Nick 昵称",
                                "--signature", "签名 signature", "--text", "Body 正文"};
        extraEnvironment_ = {};
        ASSERT_EQ(draw("plain.bmp", texts).exitCode, 0);
        extraEnvironment_.insert("FONTCONFIG_FILE", config);
        const Outcome r = draw("desktop.bmp", texts);
        ASSERT_EQ(r.exitCode, 0) << "stderr: " << show(r.err);
        EXPECT_TRUE(contents("plain.bmp") == contents("desktop.bmp"))
            << face << ": the desktop's font settings changed the card";
    }
}

TEST_F(CardCli, WritesA32BitBmpOfTheGivenSize)
{
    const Outcome r = draw("card.bmp");
    ASSERT_EQ(r.exitCode, 0) << "stderr: " << show(r.err);
    EXPECT_TRUE(r.err.isEmpty()) << "have stderr \"" << show(r.err) << "\", want none";
    const QByteArray bytes = contents("card.bmp");
    EXPECT_EQ(bytes.size(), 54 + 4 * 120 * 90) << "have " << bytes.size() << " bytes";
    EXPECT_TRUE(bytes.startsWith("BM"));
    const QImage card = bmpImage(bytes);
    EXPECT_EQ(card.size(), QSize(120, 90))
        << "have " << card.width() << " x " << card.height() << ", want 120 x 90";
}

TEST_F(CardCli, AvatarOfAnyPictureFormat)
{
    QImage face(30, 20, QImage::Format_RGB32);
    face.fill(qRgb(200, 40, 90));
    for (const char *format : {"png", "jpeg", "webp"}) {
        // Named .bmp: the content tells the format.
        const QString avatar = path(QStringLiteral("face-%1.bmp").arg(QLatin1String(format)));
        ASSERT_TRUE(face.save(avatar, format, 100)) << format;
        const Outcome r = run({"--avatar", avatar, "--no-fit", "--width", "120", "--height", "90",
                               "--time", kTime, "card.bmp"});
        ASSERT_EQ(r.exitCode, 0) << format << ": stderr: " << show(r.err);
        const QImage card = bmpImage(contents("card.bmp"));
        ASSERT_EQ(card.size(), QSize(120, 90));
        const QRgb inTile = card.pixel(28, 28);
        EXPECT_TRUE(std::abs(qRed(inTile) - 200) <= 6 && std::abs(qGreen(inTile) - 40) <= 6 &&
                    std::abs(qBlue(inTile) - 90) <= 6)
            << format << ": have " << std::hex << inTile << " in the tile, want about c8285a";
    }
}

TEST_F(CardCli, ChoosesPngByExtensionInAnyCaseOrAsAsked)
{
    struct Case {
        const char *name;
        bool png;
        QStringList options;
    };
    const Case cases[] = {
        {"a.png", true, {}}, {"b.PNG", true, {}}, {"c.Png", true, {}},
        {"d.bmp", false, {}}, {"e", false, {}}, {"f.png.bmp", false, {}}, {"g.pngx", false, {}},
        // --format wins over the name.
        {"h.png", false, {"--format", "bmp"}}, {"i.bmp", true, {"--format=png"}},
    };
    for (const Case &c : cases) {
        const Outcome r = draw(c.name, c.options);
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << show(r.err);
        const QByteArray bytes = contents(c.name);
        EXPECT_EQ(bytes.startsWith("\x89PNG\r\n\x1a\n"), c.png) << c.name << ": wrong format";
        EXPECT_EQ(bytes.startsWith("BM"), !c.png) << c.name << ": wrong format";
        // Qt reads either as an independent witness of a well-formed file.
        QImage image;
        EXPECT_TRUE(image.loadFromData(bytes)) << c.name << ": not readable";
        EXPECT_EQ(image.size(), QSize(120, 90)) << c.name;
    }
}

TEST_F(CardCli, FixedTimeGivesIdenticalFiles)
{
    ASSERT_EQ(draw("one.bmp").exitCode, 0);
    ASSERT_EQ(draw("two.bmp").exitCode, 0);
    // Another month: the date's first character changes, within the card.
    ASSERT_EQ(draw("later.bmp", {"--time", "2024-09-01 12:34:56"}).exitCode, 0);
    EXPECT_EQ(contents("one.bmp"), contents("two.bmp")) << "same --time, different cards";
    EXPECT_NE(contents("one.bmp"), contents("later.bmp")) << "--time is not shown on the card";
}

TEST_F(CardCli, BodyTextFromStandardInputOrAFileWithAnyLineEnds)
{
    ASSERT_EQ(draw("given.bmp", {"--text", "第一行\r\nline two\r\n"}).exitCode, 0);
    ASSERT_EQ(draw("default.bmp").exitCode, 0);
    ASSERT_NE(contents("given.bmp"), contents("default.bmp")) << "--text does not change the card";

    const Outcome piped = run({"--avatar", path("face.bmp"), "--no-fit", "--width", "120", "--height",
                           "90", "--time", kTime, "--text-file", "-", "piped.bmp"},
                          "第一行\nline two\n");
    ASSERT_EQ(piped.exitCode, 0) << show(piped.err);
    EXPECT_EQ(contents("piped.bmp"), contents("given.bmp")) << "LF from standard input";

    QFile file(path("body.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\xEF\xBB\xBF第一行\rline two\r\n"); // a byte-order mark, CR and CR LF ends
    file.close();
    ASSERT_EQ(draw("file.bmp", {"--text-file", path("body.txt")}).exitCode, 0);
    EXPECT_EQ(contents("file.bmp"), contents("given.bmp")) << "CR and CR LF from a file";
}

// "-" as the avatar reads the picture from standard input, in any format
// the reader knows, and names it as such when it cannot be read; with the
// body text from standard input as well it is refused.
TEST_F(CardCli, AvatarFromStandardInput)
{
    QImage face(30, 20, QImage::Format_RGB32);
    face.fill(qRgb(200, 40, 90));
    QByteArray png;
    QBuffer buffer(&png);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && face.save(&buffer, "png"));
    QFile file(path("face.png"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(png);
    file.close();
    ASSERT_EQ(draw("file.bmp", {"--avatar", path("face.png")}).exitCode, 0);

    const QStringList card{"--no-fit", "--width", "120", "--height", "90", "--time", kTime};
    const Outcome piped = run(card + QStringList{"--avatar", "-", "piped.bmp"}, png);
    ASSERT_EQ(piped.exitCode, 0) << show(piped.err);
    EXPECT_TRUE(piped.err.isEmpty()) << show(piped.err);
    EXPECT_TRUE(contents("piped.bmp") == contents("file.bmp")) << "not the file's card";
    // Both standard streams at once: a picture in, a picture out.
    const Outcome through = run(card + QStringList{"--avatar=-", "--format", "png", "-"}, png);
    ASSERT_EQ(through.exitCode, 0) << show(through.err);
    EXPECT_EQ(QImage::fromData(through.out, "png").size(), QSize(120, 90));

    for (const auto &[bytes, reason] :
         {std::pair{QByteArray("not a picture at all"), "Bitmap image is not valid"},
          std::pair{QByteArray("BM\0\0", 4), "Stream read error"}}) {
        const Outcome r = run(card + QStringList{"--avatar", "-", "bad.bmp"}, bytes);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(show(r.err), std::string("Avatar from standard input: ") + reason + "\n");
        EXPECT_FALSE(QFileInfo::exists(path("bad.bmp")));
    }
    // A batch's lines take it as their default avatar; a line's own
    // replaces it.
    QFile batch(path("cards.jsonl"));
    ASSERT_TRUE(batch.open(QIODevice::WriteOnly));
    batch.write("{\"output\": \"one.bmp\"}\n{\"avatar\": \"face.png\", \"output\": \"two.bmp\"}\n");
    batch.close();
    const Outcome many = run(card + QStringList{"--avatar", "-", "--batch", path("cards.jsonl")},
                             "not a picture at all");
    EXPECT_EQ(many.exitCode, 1);
    EXPECT_EQ(show(many.err), "line 1: Avatar from standard input: Bitmap image is not valid\n"
                              "1 card written, 1 failed\n");
    EXPECT_TRUE(contents("two.bmp") == contents("file.bmp"));

    const Outcome both = run(card + QStringList{"--avatar", "-", "--text-file", "-", "both.bmp"}, png);
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_TRUE(both.err.contains("--avatar - and --text-file - cannot both read standard input"))
        << show(both.err);
}

// A card is not poured onto a terminal as bytes: OUTPUT "-" there is
// refused, with nothing written to it.
TEST_F(CardCli, StandardOutputOnATerminalIsRefused)
{
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const QByteArray name = ::ptsname(terminal);
    const int side = ::open(name.constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    QProcess process;
    process.setStandardOutputFile(QString::fromLocal8Bit(name));
    ASSERT_TRUE(startCard(process, dir_.path(),
                          {"--avatar", path("face.bmp"), "--time", kTime, "-"}));
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_EQ(show(process.readAllStandardError()),
              "Standard output is a terminal: the card is not written there; redirect it to a "
              "file or a pipe, or name an OUTPUT file\n");
    QByteArray shown;
    for (pollfd ready{terminal, POLLIN, 0}; ::poll(&ready, 1, 100) > 0;) {
        char chunk[4096];
        const ssize_t got = ::read(terminal, chunk, sizeof chunk);
        if (got <= 0)
            break;
        shown.append(chunk, qsizetype(got));
    }
    EXPECT_TRUE(shown.isEmpty()) << "written to the terminal: " << shown.size() << " bytes";
    ::close(side);
    ::close(terminal);
}

// A face that is not installed is drawn in the one fontconfig matches for
// it, as the window draws it, with one warning naming both; installed faces
// (in any case) and the Windows names the program maps itself say nothing.
// --list-fonts prints the faces there are.
TEST_F(CardCli, AnUnknownFaceIsNamedWithTheFaceDrawnInstead)
{
    const QStringList texts{"--nick", "Nick Wg", "--signature", "Sig 签名", "--text", "Body 123"};
    const Outcome r = draw("typo.bmp", texts + QStringList{"--font", "DejaVu San"});
    ASSERT_EQ(r.exitCode, 0) << show(r.err);
    const QByteArray prefix = "warning: no font face \"DejaVu San\" is installed; the card is drawn in \"";
    ASSERT_TRUE(r.err.startsWith(prefix) && r.err.endsWith("\"\n") && r.err.count('\n') == 1)
        << show(r.err);
    const QString used = QString::fromUtf8(r.err.mid(prefix.size(), r.err.size() - prefix.size() - 2));
    ASSERT_FALSE(used.isEmpty());
    const Outcome named = draw("used.bmp", texts + QStringList{"--font", used});
    ASSERT_EQ(named.exitCode, 0);
    EXPECT_TRUE(named.err.isEmpty()) << show(named.err);
    EXPECT_TRUE(contents("typo.bmp") == contents("used.bmp"))
        << "not drawn in \"" << used.toStdString() << "\", the face the warning names";

    for (const char *face : {"DejaVu Sans", "dejavu SANS", "宋体", "SimSun", "MS Sans Serif"}) {
        const Outcome known = draw("known.bmp", {"--font", QString::fromUtf8(face)});
        EXPECT_EQ(known.exitCode, 0) << face;
        EXPECT_TRUE(known.err.isEmpty()) << face << ": " << show(known.err);
    }

    const Outcome list = run({"--list-fonts"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_TRUE(list.err.isEmpty()) << show(list.err);
    QStringList families = QString::fromUtf8(list.out).split('\n');
    ASSERT_EQ(families.takeLast(), "") << "the last line has no line end";
    EXPECT_TRUE(families.contains("DejaVu Sans") && families.contains(used)) << show(list.out);
    EXPECT_FALSE(families.contains("DejaVu San"));
    QStringList sorted = families;
    sorted.removeDuplicates();
    std::sort(sorted.begin(), sorted.end(),
              [](const QString &a, const QString &b) { return a.toUtf8() < b.toUtf8(); });
    EXPECT_EQ(families, sorted) << "not sorted, or a face twice";
}

TEST_F(CardCli, DefaultAvatarIsTheOneBesideTheProgram)
{
    const Outcome r = run({"--time", kTime, "card.bmp"});
    EXPECT_EQ(r.exitCode, 0) << "have stderr \"" << show(r.err) << "\", want success";
    EXPECT_TRUE(QFileInfo::exists(path("card.bmp")));
}

// Errors: status 1, the message on one line of standard error, and nothing
// written: an existing output file keeps its bytes and no stray file is left.
TEST_F(CardCli, FailuresWriteNothingAndSayWhy)
{
    QFile junk(path("junk.bmp"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a picture at all");
    junk.close();

    // One byte over the largest body text file read.
    QFile big(path("big.txt"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    big.write(QByteArray((16 << 20) + 1, 'a'));
    big.close();

    const QString missing = path("missing.bmp");
    const QString noFolder = path("no/such/folder/card");
    struct Case {
        QStringList args;
        QString output;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--avatar", missing}, "card.bmp",
         "Cannot open file \"" + missing.toStdString() + "\". No such file or directory"},
        // A relative name is shown from the current folder (the test's own).
        {{"--avatar", "missing.bmp"}, "card.bmp",
         "Cannot open file \"" + missing.toStdString() + "\". No such file or directory"},
        {{"--avatar", path("junk.bmp")}, "card.bmp",
         "Avatar \"" + path("junk.bmp").toStdString() + "\": Bitmap image is not valid"},
        // A relative name is shown from the current folder here too.
        {{"--avatar", "junk.bmp"}, "card.bmp",
         "Avatar \"" + path("junk.bmp").toStdString() + "\": Bitmap image is not valid"},
        {{"--avatar", ""}, "card.bmp", "Cannot open file \"\". No such file or directory"},
        {{"--width", "4OO"}, "card.bmp", "--width: '4OO' is not a valid integer value"},
        {{"--width", "400 "}, "card.bmp", "--width: '400 ' is not a valid integer value"},
        // The height is converted first, and even when auto-fit ignores it.
        {{"--width", "w", "--height", "h"}, "card.bmp", "--height: 'h' is not a valid integer value"},
        {{"--fit", "--height", ""}, "card.bmp", "--height: '' is not a valid integer value"},
        {{"--width", "-5"}, "card.bmp", "The card is empty (-5 x 90 pixels): nothing was written"},
        {{"--height", "$FFFFFFFF"}, "card.bmp", "The card is empty (120 x -1 pixels): nothing was written"},
        {{"--width", "0"}, "card.bmp", "The card is empty (0 x 90 pixels): nothing was written"},
        {{"--height", "0"}, "card.png", "The card is empty (120 x 0 pixels): nothing was written"},
        {{"--text-file", missing}, "card.bmp",
         "Cannot open file \"" + missing.toStdString() + "\". No such file or directory"},
        {{"--text-file", path("big.txt")}, "card.bmp",
         "Text file \"" + path("big.txt").toStdString() + "\" is larger than 16 MiB"},
        {{"--text-file", dir_.path()}, "card.bmp",
         "Cannot open file \"" + dir_.path().toStdString() + "\". Is a directory"},
        {{}, noFolder + ".bmp",
         "Cannot create file \"" + noFolder.toStdString() + ".bmp\". No such file or directory"},
        {{}, noFolder + ".png",
         "Cannot create file \"" + noFolder.toStdString() + ".png\". No such file or directory"},
        {{}, dir_.path() + ".png",
         "Cannot create file \"" + dir_.path().toStdString() + ".png\". Is a directory"},
    };
    // A folder where the PNG should go: the output path itself is one.
    ASSERT_TRUE(QDir().mkpath(dir_.path() + ".png"));

    for (const Case &c : cases) {
        const QString what = (c.args + QStringList{c.output}).join(' ');
        QFile previous(path(c.output));
        if (!c.output.contains('/')) {
            ASSERT_TRUE(previous.open(QIODevice::WriteOnly));
            previous.write("previous");
            previous.close();
        }
        const QStringList before = entries();
        const Outcome r = draw(c.output, c.args);
        EXPECT_EQ(r.exitCode, 1) << what.toStdString() << ": have status " << r.exitCode;
        EXPECT_EQ(show(r.err), c.message + "\n")
            << what.toStdString() << ": have \"" << show(r.err) << "\", want \"" << c.message << "\"";
        EXPECT_EQ(entries(), before) << what.toStdString() << ": files appeared";
        if (!c.output.contains('/')) {
            EXPECT_EQ(contents(c.output), "previous") << what.toStdString() << ": output touched";
        }
    }
    QDir(dir_.path() + ".png").removeRecursively();
}

TEST_F(CardCli, UsageErrorsExitWithStatus2AndAHint)
{
    const std::vector<QStringList> cases = {
        {"--bogus", "card.bmp"},
        {"-x", "card.bmp"},
        {"card.bmp", "--width"},
        {"--width", "400"},
        {},
        {"one.bmp", "two.bmp"},
        {"--fit=yes", "card.bmp"},
        {"--text", "a", "--text-file", "b.txt", "card.bmp"},
        {"--time", "now", "card.bmp"},
        {"--time", "2024-05-01T12:34:56", "card.bmp"},
        {"--time", "2024-5-1 12:34:56", "card.bmp"},
        {"--time", "2024-02-30 12:00:00", "card.bmp"},
        {"--time", "2024-05-01 24:00:00", "card.bmp"},
        {"--time", "2024-05-01 12:34:56 ", "card.bmp"},
        {"--scale", "0", "card.bmp"},
        {"--scale", "5", "card.bmp"},
        {"--scale", "1.5", "card.bmp"},
        {"--scale", "2x", "card.bmp"},
        {"--scale", "-2", "card.bmp"},
        {"--scale=", "card.bmp"},
        {"--scale", " 2", "card.bmp"},
        {"card.bmp", "--scale"},
        {"--format", "gif", "card.bmp"},
        {"--format", "PNG", "card.bmp"},
        {"--format=", "card.bmp"},
        // Qt's own options are not taken from the command line.
        {"-platform", "xcb", "card.bmp"},
    };
    for (const QStringList &args : cases) {
        const QStringList before = entries();
        const Outcome r = run(args);
        EXPECT_EQ(r.exitCode, 2) << args.join(' ').toStdString() << ": have status " << r.exitCode;
        EXPECT_TRUE(r.err.startsWith("vellora-card: ") && r.err.contains("--help"))
            << args.join(' ').toStdString() << ": have \"" << show(r.err) << "\"";
        EXPECT_EQ(entries(), before) << args.join(' ').toStdString() << ": files appeared";
    }
}

// --scale N writes the card N times its size; 1 is the card without it.
TEST_F(CardCli, ScaleDrawsTheCardThatManyTimesItsSize)
{
    ASSERT_EQ(draw("plain.bmp").exitCode, 0);
    ASSERT_EQ(draw("one.bmp", {"--scale", "1"}).exitCode, 0);
    EXPECT_EQ(contents("one.bmp"), contents("plain.bmp"));
    for (const char *scale : {"2", "3", "04"}) {
        const QString name = QStringLiteral("scaled-%1.png").arg(QLatin1String(scale));
        const Outcome r = draw(name, {"--scale", scale});
        ASSERT_EQ(r.exitCode, 0) << scale << ": " << show(r.err);
        QImage image;
        ASSERT_TRUE(image.loadFromData(contents(name))) << scale;
        const int s = std::stoi(scale);
        EXPECT_EQ(image.size(), QSize(120 * s, 90 * s))
            << "scale " << scale << ": have " << image.width() << " x " << image.height();
    }
    const Outcome fit = run({"--avatar", path("face.bmp"), "--time", kTime, "--scale=2", "fit.bmp"});
    ASSERT_EQ(fit.exitCode, 0) << show(fit.err);
    const Outcome fitOne = run({"--avatar", path("face.bmp"), "--time", kTime, "fit-one.bmp"});
    ASSERT_EQ(fitOne.exitCode, 0) << show(fitOne.err);
    const QImage two = bmpImage(contents("fit.bmp"));
    const QImage one = bmpImage(contents("fit-one.bmp"));
    EXPECT_EQ(two.size(), one.size() * 2) << "auto-fit at 2: have " << two.width() << " x "
                                          << two.height() << ", want twice " << one.width()
                                          << " x " << one.height();
}

TEST_F(CardCli, AFontFileDrawsTheCardInItsFaceAndOneThatIsNotAFontFails)
{
    const QString serif = QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");
    const QString uming = QStringLiteral("/usr/share/fonts/truetype/arphic/uming.ttc");
    if (!QFile::exists(serif) || !QFile::exists(uming))
        GTEST_SKIP() << "DejaVu Serif or AR PL UMing is not installed";
    const QStringList latin{"--nick", "Vellora", "--signature", "A signature", "--text", "Body text"};
    ASSERT_EQ(draw("named.bmp", latin + QStringList{"--font", "DejaVu Serif"}).exitCode, 0);
    const Outcome file = draw("file.bmp", latin + QStringList{"--font-file", serif});
    ASSERT_EQ(file.exitCode, 0) << show(file.err);
    EXPECT_EQ(contents("file.bmp"), contents("named.bmp")) << "the file's face is not the one named";
    ASSERT_EQ(draw("default.bmp", latin).exitCode, 0);
    EXPECT_NE(contents("file.bmp"), contents("default.bmp"));

    // A face of a collection by its index; the same from a batch line.
    ASSERT_EQ(draw("hk.bmp", {"--font", "AR PL UMing HK"}).exitCode, 0);
    const Outcome indexed = draw("indexed.bmp", {"--font-file", uming + "#1"});
    ASSERT_EQ(indexed.exitCode, 0) << show(indexed.err);
    EXPECT_EQ(contents("indexed.bmp"), contents("hk.bmp"));
    QFile batch(path("cards.jsonl"));
    ASSERT_TRUE(batch.open(QIODevice::WriteOnly));
    batch.write(QStringLiteral("{\"font-file\": \"%1#1\", \"fit\": false, \"width\": 120, "
                               "\"height\": 90, \"output\": \"line.bmp\"}\n")
                    .arg(uming)
                    .toUtf8());
    batch.close();
    const Outcome lines = run({"--avatar", path("face.bmp"), "--time", kTime, "--batch", path("cards.jsonl")});
    ASSERT_EQ(lines.exitCode, 0) << show(lines.err);
    EXPECT_EQ(contents("line.bmp"), contents("hk.bmp"));

    // Not a font, no such face, no such file: the card fails, nothing is
    // written.
    QFile junk(path("junk.ttf"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a font at all");
    junk.close();
    const struct {
        QString given;
        std::string message;
    } failures[] = {
        {path("junk.ttf"), "\"" + path("junk.ttf").toStdString() + "\" is not a font file"},
        {uming + "#9", "\"" + uming.toStdString() + "\" has no face 9 (it has 4)"},
        {path("none.ttf"),
         "Cannot open file \"" + path("none.ttf").toStdString() + "\". No such file or directory"},
    };
    for (const auto &f : failures) {
        const Outcome r = draw("failed.bmp", {"--font-file", f.given});
        EXPECT_EQ(r.exitCode, 1) << f.given.toStdString();
        EXPECT_EQ(show(r.err), f.message + "\n");
        EXPECT_FALSE(QFile::exists(path("failed.bmp"))) << f.given.toStdString();
    }
}

TEST_F(CardCli, OptionFormsAndOrder)
{
    ASSERT_EQ(draw("spaced.bmp", {"--nick", "某人"}).exitCode, 0);
    // "--name=VALUE", options after OUTPUT, a later option overriding an
    // earlier one, and "--" before an OUTPUT that starts with "-".
    const Outcome r = run({"--avatar=" + path("face.bmp"), "--fit", "--no-fit", "--width=99", "--",
                       "-dash.bmp", "--nick", "x"});
    EXPECT_EQ(r.exitCode, 2) << "options after \"--\" are files";
    const Outcome ok = run({"--nick", "x", "--avatar=" + path("face.bmp"), "--fit", "--no-fit",
                        "--width=99", "--width", "120", "--height=90", "--time=" + QString(kTime),
                        "--", "-dash.bmp"});
    ASSERT_EQ(ok.exitCode, 0) << show(ok.err);
    const Outcome after = run({"eq.bmp", "--nick=某人", "--avatar", path("face.bmp"), "--no-fit",
                           "--width", "120", "--height", "90", "--time", kTime});
    ASSERT_EQ(after.exitCode, 0) << show(after.err);
    EXPECT_EQ(contents("eq.bmp"), contents("spaced.bmp")) << "the two forms differ";
    EXPECT_EQ(contents("-dash.bmp").size(), 54 + 4 * 120 * 90);
}

TEST_F(CardCli, HelpDescribesEveryOption)
{
    for (const QStringList &args : {QStringList{"--help"}, QStringList{"-h"},
                                    QStringList{"--bogus", "--help"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.exitCode, 0) << args.join(' ').toStdString();
        for (const char *option : {"--avatar", "--width", "--height", "--fit", "--no-fit", "--nick",
                                   "--signature", "--text", "--text-file", "--font", "--time",
                                   "--scale", "OUTPUT", ".png"})
            EXPECT_TRUE(r.out.contains(option)) << "help does not mention " << option;
    }
    EXPECT_TRUE(entries() == QStringList{"face.bmp"}) << "help wrote files";
}

// --- One line on standard error, whatever the libraries underneath say ------
// Damaged pictures made by the libraries the world makes them with (libpng
// through Qt's writer, libtiff, giflib), then damaged at the byte level, and
// sessions with an unusable runtime or temporary folder: the toolkit and the
// decoders have their own things to say about each, and none of it may reach
// standard error beside the program's one line.

// A small picture with some structure, so that the encoders' compression
// has codes to damage.
QImage patterned(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 5 % 256, y * 7 % 256, (x * y) % 256));
    return image;
}

quint32 crc32(const char *bytes, qsizetype size)
{
    quint32 crc = 0xffffffffu;
    for (qsizetype i = 0; i < size; ++i) {
        crc ^= quint8(bytes[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

quint32 bigEndian32(const QByteArray &bytes, qsizetype at)
{
    return quint32(quint8(bytes[at])) << 24 | quint32(quint8(bytes[at + 1])) << 16 |
           quint32(quint8(bytes[at + 2])) << 8 | quint32(quint8(bytes[at + 3]));
}

QByteArray pngFile()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    patterned(64, 48).save(&buffer, "PNG");
    return bytes;
}

// An RGB TIFF of one LZW strip, as libtiff writes it: the strip right after
// the header, the directory after the strip.
QByteArray tiffFile(const QString &scratch)
{
    const QImage image = patterned(64, 48);
    TIFF *tiff = TIFFOpen(QFile::encodeName(scratch).constData(), "w");
    if (!tiff)
        return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width());
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height());
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, image.height());
    std::vector<unsigned char> row(std::size_t(image.width()) * 3);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            row[std::size_t(x) * 3] = static_cast<unsigned char>(qRed(pixel));
            row[std::size_t(x) * 3 + 1] = static_cast<unsigned char>(qGreen(pixel));
            row[std::size_t(x) * 3 + 2] = static_cast<unsigned char>(qBlue(pixel));
        }
        TIFFWriteScanline(tiff, row.data(), quint32(y), 0);
    }
    TIFFClose(tiff);
    QFile file(scratch);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A GIF of four colours as giflib writes it.
QByteArray gifFile(const QString &scratch)
{
    int error = 0;
    GifFileType *gif = EGifOpenFileName(QFile::encodeName(scratch).constData(), false, &error);
    if (!gif)
        return {};
    const GifColorType colours[] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}, {255, 255, 255}};
    ColorMapObject *map = GifMakeMapObject(4, colours);
    const int width = 64;
    const int height = 48;
    EGifPutScreenDesc(gif, width, height, 2, 0, map);
    EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
    std::vector<GifPixelType> line(width);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            line[std::size_t(x)] = GifPixelType((x / 3 + y / 5 + x * y) % 4);
        EGifPutLine(gif, line.data(), width);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    QFile file(scratch);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray overwritten(QByteArray bytes, qsizetype at, qsizetype count, char with)
{
    for (qsizetype i = at; i < at + count && i < bytes.size(); ++i)
        bytes[i] = with;
    return bytes;
}

// Whether `err` is exactly one line of text.
testing::AssertionResult oneLineOf(const QByteArray &err)
{
    if (err.size() > 1 && err.endsWith('\n') && err.count('\n') == 1)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "want one line on standard error, have \"" << show(err)
                                       << "\"";
}

TEST_F(CardCli, ADamagedPictureLeavesOneLineOnStandardError)
{
    const QByteArray png = pngFile();
    ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n"));
    const qsizetype idat = png.indexOf("IDAT") - 4;  // the chunk's length field
    ASSERT_GT(idat, 0);
    const qsizetype idatLength = qsizetype(bigEndian32(png, idat));
    ASSERT_GT(idatLength, 200);
    // Codes of the compressed data damaged, the chunk's CRC made right again,
    // so that the damage reaches the inflater.
    QByteArray pngCodes = overwritten(png, idat + 8 + idatLength / 2, 40, '\x5a');
    const quint32 crc = crc32(pngCodes.constData() + idat + 4, idatLength + 4);
    for (int i = 0; i < 4; ++i)
        pngCodes[idat + 8 + idatLength + i] = char(crc >> (24 - 8 * i));

    const QByteArray tiff = tiffFile(path("scratch.tif"));
    ASSERT_TRUE(tiff.startsWith("II*")) << "libtiff wrote no little-endian TIFF";
    const qsizetype directory = qsizetype(quint8(tiff[4])) | qsizetype(quint8(tiff[5])) << 8 |
                                qsizetype(quint8(tiff[6])) << 16 | qsizetype(quint8(tiff[7])) << 24;
    ASSERT_GT(directory, 100);
    // The first entry (the width) given a tag no reader knows: its tags are
    // then out of order, and the picture has no width.
    const QByteArray tiffDirectory = overwritten(tiff, directory + 2, 2, '\xf0');

    const QByteArray gif = gifFile(path("scratch.gif"));
    ASSERT_TRUE(gif.startsWith("GIF8"));
    const qsizetype image = 13 + 3 * 4;  // header, screen, a table of four colours
    ASSERT_EQ(gif[image], ',') << "giflib put something between the table and the image";
    const qsizetype codeSize = image + 10;  // after the image's descriptor
    const qsizetype codes = codeSize + 2;    // after the code size and the block's length

    struct Case {
        const char *name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"png whose compressed codes are damaged", pngCodes},
        {"png whose image data fails its CRC", overwritten(png, idat + 8 + idatLength / 2, 8, '\0')},
        {"png cut in its image data", png.left(idat + 8 + idatLength / 2)},
        {"tiff whose LZW codes are damaged", overwritten(tiff, 8 + (directory - 8) / 3, 60, '\xff')},
        {"tiff whose directory has an unknown tag out of order", tiffDirectory},
        {"tiff cut in its strip", tiff.left(directory / 2)},
        {"gif whose first LZW codes are not in its table", overwritten(gif, codes, 4, '\xff')},
        {"gif whose LZW code size is out of range", overwritten(gif, codeSize, 1, '\x0f')},
        {"gif cut in its image data", gif.left(codes + 20)},
    };
    for (const Case &c : cases) {
        const Outcome r = drawWithAvatar(c.bytes);
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_TRUE(oneLineOf(r.err)) << c.name;
        EXPECT_FALSE(QFileInfo::exists(path("card.bmp"))) << c.name;
    }
    // The undamaged files draw without a word.
    for (const auto &[name, bytes] : {std::pair{"png", png}, {"tiff", tiff}, {"gif", gif}}) {
        QFile file(path("whole"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        const Outcome r = draw("whole.bmp", {"--avatar", path("whole")});
        EXPECT_EQ(r.exitCode, 0) << name << ": " << show(r.err);
        EXPECT_TRUE(r.err.isEmpty()) << name << ": have stderr \"" << show(r.err) << "\"";
    }
}

// The JPEG XL decoder prints every step of a failed decode to standard error
// itself, with no switch to stop it; only the program's one line may show,
// for a single card and for each line of a batch.
TEST_F(CardCli, ADamagedJpegXlLeavesOnlyTheProgramsLines)
{
    const QString cjxl = QStandardPaths::findExecutable(QStringLiteral("cjxl"));
    if (cjxl.isEmpty())
        GTEST_SKIP() << "cjxl (libjxl-tools) is not installed: no JPEG XL fixture";
    ASSERT_TRUE(patterned(64, 48).save(path("source.png")));
    QProcess encoder;
    encoder.start(cjxl, {path("source.png"), path("whole.jxl"), QStringLiteral("-d"), QStringLiteral("1")});
    ASSERT_TRUE(encoder.waitForFinished(60000) && encoder.exitCode() == 0)
        << encoder.readAllStandardError().toStdString();
    QByteArray jxl = contents(QStringLiteral("whole.jxl"));
    ASSERT_GT(jxl.size(), 64);
    for (qsizetype i = jxl.size() / 2; i < jxl.size(); ++i)
        jxl[i] = char(jxl[i] ^ 0x5a);
    QFile file(path("damaged.jxl"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(jxl);
    file.close();

    const Outcome single = draw("card.bmp", {"--avatar", path("damaged.jxl")});
    EXPECT_EQ(single.exitCode, 1);
    EXPECT_TRUE(oneLineOf(single.err));

    QFile batch(path("cards.jsonl"));
    ASSERT_TRUE(batch.open(QIODevice::WriteOnly));
    batch.write("{\"avatar\": \"damaged.jxl\", \"output\": \"a.bmp\"}\n"
                "{\"avatar\": \"whole.jxl\", \"output\": \"b.bmp\"}\n");
    batch.close();
    const Outcome many = run({"--batch", path("cards.jsonl"), "-j", "2", "--time", kTime});
    EXPECT_EQ(many.exitCode, 1);
    EXPECT_EQ(show(many.err), "line 1: Avatar \"" + path("damaged.jxl").toStdString() +
                                  "\": Bitmap image is not valid\n1 card written, 1 failed\n");
}


TEST_F(CardCli, AnUnusualRuntimeOrTemporaryFolderLeavesStandardErrorAlone)
{
    QFile plain(path("plain-file"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    ASSERT_TRUE(QDir(dir_.path()).mkdir("open"));
    ASSERT_TRUE(QFile::setPermissions(path("open"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                        QFileDevice::ExeOther));
    struct Case {
        const char *name;
        QString runtime;  // XDG_RUNTIME_DIR; empty: none, so it is made in TMPDIR
        QString temporary;
    };
    const Case cases[] = {
        {"a runtime folder under a file", path("plain-file/runtime"), {}},
        {"a runtime folder in a folder that does not exist", path("none/runtime"), {}},
        {"a runtime folder that others may read", path("open"), {}},
        {"a relative runtime folder", "relative/runtime", {}},
        {"a temporary folder that is a file", {}, path("plain-file")},
        {"a temporary folder that does not exist", {}, path("none")},
    };
    for (const Case &c : cases) {
        extraEnvironment_ = {};
        extraEnvironment_.insert("XDG_RUNTIME_DIR", c.runtime);
        if (!c.temporary.isEmpty())
            extraEnvironment_.insert("TMPDIR", c.temporary);
        const Outcome ok = draw("card.bmp");
        EXPECT_EQ(ok.exitCode, 0) << c.name << ": " << show(ok.err);
        EXPECT_TRUE(ok.err.isEmpty()) << c.name << ": have stderr \"" << show(ok.err) << "\"";
        EXPECT_TRUE(QFileInfo::exists(path("card.bmp"))) << c.name;
        const Outcome failed = draw("card.bmp", {"--avatar", path("missing.bmp")});
        EXPECT_EQ(failed.exitCode, 1) << c.name;
        EXPECT_TRUE(oneLineOf(failed.err)) << c.name;
    }
}

// An AVIF image item without bytes, on which dav1d under libheif prints a
// complaint of its own, and every damaged file of the picture tests: one
// line each.
TEST_F(CardCli, ADamagedPictureOfAnyFormatLeavesOneLineOnStandardError)
{
    QByteArray avif;
    for (const picfix::Fixture &f : picfix::validFixtures(path("encoders")))
        if (f.name.rfind("avif lossless", 0) == 0 && avif.isEmpty())
            avif = f.bytes;
    ASSERT_FALSE(avif.isEmpty()) << "avifenc made no AVIF file";
    // The first extent of the first item in the location box (version 0,
    // four-byte offsets and lengths, no base offset) set to no bytes.
    QByteArray emptyItem = avif;
    const qsizetype iloc = emptyItem.indexOf("iloc");
    ASSERT_GT(iloc, 0);
    ASSERT_EQ(emptyItem[iloc + 4], '\0') << "an iloc box of another version";
    ASSERT_EQ(quint8(emptyItem[iloc + 8]), 0x44) << "other offset and length sizes";
    ASSERT_EQ(quint8(emptyItem[iloc + 9]) >> 4, 0) << "a base offset";
    // Item count, item id, data reference, extent count, extent offset.
    const qsizetype length = iloc + 10 + 2 + 2 + 2 + 2 + 4;
    emptyItem.replace(length, 4, QByteArray(4, '\0'));

    struct Case {
        std::string name;
        QByteArray bytes;
    };
    std::vector<Case> cases{{"avif whose image item holds no bytes", emptyItem}};
    for (const picfix::Fixture &f : picfix::damagedFixtures(path("encoders")))
        if (!f.bytes.isEmpty())
            cases.push_back({f.name, f.bytes});
    for (const Case &c : cases) {
        const Outcome r = drawWithAvatar(c.bytes);
        EXPECT_EQ(r.exitCode, 1) << c.name;
        EXPECT_TRUE(oneLineOf(r.err)) << c.name;
    }
}

} // namespace
