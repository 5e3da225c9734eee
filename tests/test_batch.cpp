// vellora-card --batch, run as the real program: every card a batch line
// asks for is the file the same options give on their own, bad lines are
// reported in line order without stopping the rest, and the run ends with
// a summary and a status that says whether anything failed.

#include "card_process.h"
#include "codec/bmp.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr char kTime[] = "2024-05-01 12:34:56";

using Outcome = CardRun;

std::string show(const QByteArray &bytes) { return bytes.toStdString(); }

class Batch : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QDir(dir_.path()).mkpath("sub"));
        QImage face(8, 8, QImage::Format_RGB32);
        face.fill(qRgb(40, 120, 200));
        write("sub/face.bmp", bmpBytes(face));
    }

    QString path(const QString &name) const { return QDir(dir_.path()).filePath(name); }

    void write(const QString &name, const QByteArray &bytes) const
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
        file.write(bytes);
    }

    QByteArray contents(const QString &name) const
    {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A vellora-card process in the test's folder, without a display.
    void start(QProcess &process, const QStringList &args,
               const QProcessEnvironment &extra = {}) const
    {
        ASSERT_TRUE(startCard(process, dir_.path(), args, extra));
    }

    Outcome run(const QStringList &args, const QByteArray &input = {}) const
    {
        return runCard(dir_.path(), args, input);
    }

    QTemporaryDir dir_;
};

// One card of a batch: its line, and the single-card command line (without
// OUTPUT, from the test's folder) that must give the same file.
struct Card {
    const char *line;
    QStringList single;
    QString output;  // from the test's folder
};

// The defaults every batch below is given on its command line.
const QStringList kDefaults{"--time", kTime, "--no-fit", "--width", "120", "--height", "90"};

const std::vector<Card> &goodCards()
{
    static const std::vector<Card> cards = {
        {R"({"avatar": "face.bmp", "output": "plain.bmp"})",
         {"--avatar", "sub/face.bmp"}, "sub/plain.bmp"},
        {R"({"avatar": "face.bmp", "nick": "小明", "fit": true, "output": "fit.png"})",
         {"--avatar", "sub/face.bmp", "--nick", "小明", "--fit"}, "sub/fit.png"},
        // Numbers stand for their decimal text; a later key of the same
        // name wins, as a later option does.
        {R"({"avatar": "face.bmp", "width": 64, "height": "$40", "width": 80, "output": "sized.bmp"})",
         {"--avatar", "sub/face.bmp", "--width", "80", "--height", "$40"}, "sub/sized.bmp"},
        {R"({"avatar": "face.bmp", "text": "第一行\nline two", "time": "2023-01-02 03:04:05", "output": "out/text.bmp"})",
         {"--avatar", "sub/face.bmp", "--text", "第一行\nline two", "--time", "2023-01-02 03:04:05"},
         "sub/out/text.bmp"},
    };
    return cards;
}

TEST_F(Batch, GoodLinesGiveTheSingleCardFilesAndBadLinesAreReportedInOrder)
{
    ASSERT_TRUE(QDir(path("sub")).mkpath("out"));
    QByteArray batch;
    for (const Card &card : goodCards())
        batch += QByteArray(card.line) + "\n";
    // Line numbers count every line; blank ones give no card.
    batch += "\n   \t\r\n";
    using namespace std::string_literals;
    const std::string badLines[] = {
        R"({"avatar": "face.bmp", "output": "junk")",                        // line 7
        R"({"avatar": "face.bmp", "colour": "red", "output": "b.bmp"})",      // line 8
        R"({"avatar": "face.bmp", "time": "2024-02-30 00:00:00", "output": "c.bmp"})",
        R"({"avatar": "missing.bmp", "output": "d.bmp"})",
        R"({"avatar": "face.bmp", "output": "no/such/folder/f.bmp"})",
        R"({"avatar": "face.bmp", "output": "./out/../plain.bmp"})",
        R"({"avatar": "face.bmp", "fit": "no", "output": "g.bmp"})",
        R"({"avatar": "face.bmp"})",
        R"(["not", "an", "object"])",
        R"({"avatar": "face.bmp", "output": "-"})",
        R"({"avatar": "face.bmp", "text-file": "-", "output": "h.bmp"})",
        // The system would see the name cut at the NUL: another file.
        R"({"avatar": "face.bmp\u0000.png", "output": "i.bmp"})",
        // A NUL would cut the text short; half a surrogate pair stands for
        // no character. A whole pair is a character like any other.
        R"({"avatar": "face.bmp", "nick": "a\u0000b", "output": "j.bmp"})",
        "{\"avatar\": \"face.bmp\", \"text\": \"raw\0nul\", \"output\": \"k.bmp\"}"s,
        R"({"avatar": "face.bmp", "nick": "x\ud800", "output": "l.bmp"})",
        R"({"avatar": "face.bmp", "signature": "\udc00\ud840", "output": "m.bmp"})",
        R"({"avatar": "face.bmp", "nick": "\ud840\udc00", "output": "pair.bmp"})",
        R"({"avatar": "face.bmp", "fit": false, "width": "abc", "output": "n.bmp"})",
        R"({"avatar": "face.bmp", "height": "0x", "width": "abc", "output": "n.bmp"})",
        R"({"avatar": "cards.jsonl", "output": "o.bmp"})",
        R"({"avatar": "-", "output": "p.bmp"})",
    };
    for (const std::string &line : badLines)
        batch += QByteArray(line.data(), qsizetype(line.size())) + "\r\n";
    write("sub/cards.jsonl", batch);

    const Outcome r = run(kDefaults + QStringList{"--batch", "sub/cards.jsonl"});
    EXPECT_EQ(r.exitCode, 1) << show(r.err);
    const QByteArray want =
        "line 7: not JSON: unterminated object at character 41\n"
        "line 8: unknown key \"colour\"\n"
        "line 9: \"time\" wants an existing local time as \"YYYY-MM-DD HH:MM:SS\", not "
        "\"2024-02-30 00:00:00\"\n"
        "line 10: Cannot open file \"sub/missing.bmp\". No such file or directory\n"
        "line 11: Cannot create file \"sub/no/such/folder/f.bmp\". No such file or directory\n"
        "line 12: the output \"sub/./out/../plain.bmp\" is already named by line 1\n"
        "line 13: \"fit\" wants true or false\n"
        "line 14: no \"output\" given\n"
        "line 15: not a JSON object\n"
        "line 16: \"output\" cannot be \"-\": the cards of a batch go to files\n"
        "line 17: \"text-file\" cannot be \"-\": standard input is not read for a batch line\n"
        "line 18: \"avatar\" holds a NUL character\n"
        "line 19: \"nick\" holds a NUL character\n"
        "line 20: \"text\" holds a NUL character\n"
        "line 21: \"nick\" holds an unpaired surrogate (\\ud800)\n"
        "line 22: \"signature\" holds an unpaired surrogate (\\udc00)\n"
        "line 24: \"width\": 'abc' is not a valid integer value\n"
        "line 25: \"height\": '0x' is not a valid integer value\n"
        "line 26: Avatar \"sub/cards.jsonl\": Bitmap image is not valid\n"
        "line 27: \"avatar\" cannot be \"-\": standard input is not read for a batch line\n"
        "5 cards written, 20 failed\n";
    EXPECT_EQ(show(r.err), show(want));

    for (const Card &card : goodCards()) {
        const QString single = "single." + QFileInfo(card.output).suffix();
        const Outcome alone = run(kDefaults + card.single + QStringList{single});
        ASSERT_EQ(alone.exitCode, 0) << card.line << ": " << show(alone.err);
        const QByteArray fromBatch = contents(card.output);
        EXPECT_FALSE(fromBatch.isEmpty()) << card.line << ": no file";
        EXPECT_TRUE(fromBatch == contents(single)) << card.line << ": not the single card's bytes";
    }
    EXPECT_TRUE(QFileInfo::exists(path("sub/pair.bmp")));
    EXPECT_EQ(QDir(path("sub")).entryList({"b.bmp", "c.bmp", "d.bmp", "g.bmp", "h.bmp", "i.bmp",
                                           "j.bmp", "k.bmp", "l.bmp", "m.bmp", "n.bmp",
                                           "o.bmp", "p.bmp"}),
              QStringList()) << "a bad line wrote a file";
}

TEST_F(Batch, StandardInputTakesFileNamesFromTheCurrentFolder)
{
    const QByteArray batch = R"({"avatar": "sub/face.bmp", "nick": "A", "output": "a.bmp"})"
                             "\n"
                             R"({"avatar": "sub/face.bmp", "nick": "B", "output": "sub/b.bmp"})";
    const Outcome r = run(kDefaults + QStringList{"--batch", "-"}, batch);
    EXPECT_EQ(r.exitCode, 0) << show(r.err);
    EXPECT_EQ(show(r.err), "2 cards written, 0 failed\n");

    ASSERT_EQ(run(kDefaults + QStringList{"--avatar", "sub/face.bmp", "--nick", "B", "b"}).exitCode, 0);
    EXPECT_TRUE(contents("sub/b.bmp") == contents("b")) << "not the single card's bytes";
    EXPECT_TRUE(QFileInfo::exists(path("a.bmp")));
}

TEST_F(Batch, StandardInputTextServesEveryLine)
{
    write("sub/cards.jsonl", R"({"avatar": "face.bmp", "output": "a.bmp"})"
                             "\n"
                             R"({"avatar": "face.bmp", "nick": "B", "output": "b.bmp"})"
                             "\n");
    const Outcome r =
        run(kDefaults + QStringList{"--text-file", "-", "--batch", "sub/cards.jsonl"}, "正文\n");
    EXPECT_EQ(r.exitCode, 0) << show(r.err);
    ASSERT_EQ(run(kDefaults + QStringList{"--avatar", "sub/face.bmp", "--nick", "B", "--text",
                                           "正文\n", "b"})
                  .exitCode,
              0);
    EXPECT_TRUE(contents("sub/b.bmp") == contents("b")) << "standard input not read once for all";
}

// A CSV batch as a spreadsheet saves it: a header row of keys, fields
// quoted only where they hold a comma, a quote or a line break, TRUE and
// FALSE for a check box, LF line ends (with CR LF and a byte-order mark as
// the "Excel" flavour writes). Each row gives the card its JSON line gives.
TEST_F(Batch, CsvAsSpreadsheetsWriteItGivesTheCardsOfItsJsonLines)
{
    // The cells of each row, as typed into the sheet.
    struct Row {
        std::vector<QString> cells;
        QByteArray json;
        QByteArray raw = {};  // the row as written by hand, when not from cells
    };
    const QStringList header{"nick", "signature", "text", "fit", "width", "avatar", "output"};
    const std::vector<Row> rows = {
        {{"Mei", "Hello, world", "", "FALSE", "100", "face.bmp", "mei.bmp"},
         R"({"nick": "Mei", "signature": "Hello, world", "fit": false, "width": "100", "avatar": "face.bmp", "output": "mei.bmp"})"},
        // A cell with a line break and quotes spans two lines of the file.
        {{"小明", "", "第一行\nsays \"hi\"", "TRUE", "", "face.bmp", "ming.png"},
         R"({"nick": "小明", "text": "第一行\nsays \"hi\"", "fit": true, "avatar": "face.bmp", "output": "ming.png"})"},
        {{"\"Bo\"", "a,b", "", "", "", "face.bmp", "out/bo.bmp"},
         R"({"nick": "\"Bo\"", "signature": "a,b", "avatar": "face.bmp", "output": "out/bo.bmp"})"},
        // By hand: a stray quote inside a field is read as it stands, an
        // empty quoted field is an empty cell, a lone quote doubled is one.
        {{}, R"({"nick": "Q\"t", "text": "\"", "avatar": "face.bmp", "output": "q.bmp"})",
         R"(Q"t,"","""",,,face.bmp,q.bmp)"},
    };
    // A field as a spreadsheet writes it.
    const auto field = [](const QString &cell) {
        if (!cell.contains(',') && !cell.contains('"') && !cell.contains('\n'))
            return cell;
        return '"' + QString(cell).replace("\"", "\"\"") + '"';
    };
    QByteArray jsonLines;
    for (const Row &row : rows)
        jsonLines += row.json + "\n";
    write("sub/cards.jsonl", jsonLines);
    ASSERT_TRUE(QDir(path("sub")).mkpath("out"));
    ASSERT_EQ(run(kDefaults + QStringList{"--batch", "sub/cards.jsonl"}).exitCode, 0);
    std::vector<QByteArray> want;
    for (const char *name : {"mei.bmp", "ming.png", "out/bo.bmp", "q.bmp"}) {
        want.push_back(contents(QString("sub/") + name));
        ASSERT_FALSE(want.back().isEmpty()) << name;
        QFile::remove(path(QString("sub/") + name));
    }

    for (const auto &[flavour, bom, end] : {std::tuple{"LF", "", "\n"},
                                            std::tuple{"CR LF and a byte-order mark", "\xEF\xBB\xBF", "\r\n"}}) {
        SCOPED_TRACE(flavour);
        // A blank after a key, as typed by hand, is no part of it.
        QByteArray csv =
            QByteArray(bom) + header.join(QByteArray(end) == "\r\n" ? ", " : ",").toUtf8() + end;
        for (const Row &row : rows) {
            QStringList fields;
            for (const QString &cell : row.cells)
                fields << field(cell);
            // Line breaks inside a quoted cell are written as the file's.
            csv += (row.raw.isEmpty() ? fields.join(',').toUtf8().replace("\n", end) : row.raw) + end;
        }
        csv += ",,,,,,";
        csv += end;  // an empty row, as a sheet with a blank row saves it
        csv += "Extra,,,,,,x.bmp,surplus";
        csv += end;
        csv += "Open,\"not closed,,,,,y.bmp";
        csv += end;
        write("sub/cards.csv", csv);

        const Outcome r =
            run(kDefaults + QStringList{"--batch", "sub/cards.csv", "--report", "log.jsonl"});
        EXPECT_EQ(r.exitCode, 1);
        // Rows are counted by the line they begin on: the second spans two.
        EXPECT_EQ(show(r.err), "line 8: 8 fields, but the header has 7 keys\n"
                               "line 9: a quoted field is not closed by the end of the file\n"
                               "4 cards written, 2 failed\n");
        for (std::size_t i = 0; i < want.size(); ++i) {
            const QString name =
                QString("sub/") + std::vector<const char *>{"mei.bmp", "ming.png", "out/bo.bmp", "q.bmp"}[i];
            EXPECT_TRUE(contents(name) == want[i]) << name.toStdString() << ": not its JSON line's card";
            QFile::remove(path(name));
        }
        const QList<QByteArray> report = contents("log.jsonl").split('\n');
        ASSERT_EQ(report.size(), 7) << show(contents("log.jsonl"));
        EXPECT_TRUE(report[1].startsWith(R"({"line": 3, "output": "sub/ming.png", "status": "written")"))
            << show(report[1]);
    }

    // From standard input, or under another name, the format is asked for.
    write("sub/cards.txt", "nick,avatar,output\nMei,sub/face.bmp,sub/mei.bmp\n");
    const QByteArray csv = contents("sub/cards.txt");
    EXPECT_EQ(run(kDefaults + QStringList{"--batch-format", "csv", "--batch", "-"}, csv).exitCode, 0);
    EXPECT_TRUE(QFileInfo::exists(path("sub/mei.bmp")));
    const Outcome asJson = run(kDefaults + QStringList{"--batch-format=jsonl", "--batch", "-"}, csv);
    EXPECT_EQ(asJson.exitCode, 1);
    EXPECT_TRUE(asJson.err.startsWith("line 1: not JSON")) << show(asJson.err);
}

// A line's face that is not installed is drawn in the one that stands in
// for it, with a warning in the line's place among the reports, once for
// each face; the command line's is warned of once, at the start.
TEST_F(Batch, AnUnknownFaceIsWarnedOfOnceInItsLinesPlace)
{
    write("sub/cards.jsonl", R"({"avatar": "face.bmp", "output": "a.bmp"})" "\n"
                             R"({"avatar": "none.bmp", "output": "b.bmp"})" "\n"
                             R"({"avatar": "face.bmp", "font": "DejaVu San", "output": "c.bmp"})" "\n"
                             R"({"avatar": "face.bmp", "font": "DejaVu San", "output": "d.bmp"})" "\n"
                             R"({"avatar": "face.bmp", "font": "DejaVu Sans", "output": "e.bmp"})" "\n");
    for (const int jobs : {1, 3}) {
        const Outcome r = run(kDefaults + QStringList{"-j", QString::number(jobs), "--font",
                                                      "Nosuch Face", "--batch", "sub/cards.jsonl"});
        EXPECT_EQ(r.exitCode, 1);
        const QList<QByteArray> lines = r.err.split('\n');
        ASSERT_EQ(lines.size(), 5) << show(r.err);
        EXPECT_TRUE(lines[0].startsWith("warning: no font face \"Nosuch Face\" is installed; "
                                        "the card is drawn in \"")) << show(r.err);
        EXPECT_TRUE(lines[1].startsWith("line 2: Cannot open file")) << show(r.err);
        EXPECT_TRUE(lines[2].startsWith("line 3: warning: no font face \"DejaVu San\" is "
                                        "installed; the card is drawn in \"")) << show(r.err);
        EXPECT_EQ(lines[3], "4 cards written, 1 failed") << show(r.err);
    }
}

TEST_F(Batch, OneWorkerAndFourGiveTheSameFilesAndReports)
{
    QByteArray batch;
    for (int i = 0; i < 24; ++i) {
        batch += QStringLiteral(R"({"avatar": "face.bmp", "nick": "第%1", "fit": %2, "output": "%3/%1.%4"})")
                     .arg(i)
                     .arg(i % 3 ? "true" : "false")
                     .arg(i % 2 ? "one" : "two")
                     .arg(i % 4 ? "bmp" : "png")
                     .toUtf8() +
                 "\n";
        if (i % 7 == 0)
            batch += R"({"avatar": "none.bmp", "output": "x.bmp"})"
                     "\n";
    }
    write("sub/cards.jsonl", batch);
    QMap<QString, QByteArray> first;
    QByteArray firstErr;
    for (const char *jobs : {"1", "4"}) {
        QDir(path("sub/one")).removeRecursively();
        QDir(path("sub/two")).removeRecursively();
        ASSERT_TRUE(QDir(path("sub")).mkpath("one") && QDir(path("sub")).mkpath("two"));
        const Outcome r = run(kDefaults + QStringList{"-j", jobs, "--batch", "sub/cards.jsonl"});
        EXPECT_EQ(r.exitCode, 1) << show(r.err);
        EXPECT_TRUE(r.err.endsWith("24 cards written, 4 failed\n")) << show(r.err);
        QMap<QString, QByteArray> files;
        for (const char *folder : {"sub/one", "sub/two"})
            for (const QString &name : QDir(path(folder)).entryList(QDir::Files))
                files.insert(QString::fromLatin1(folder) + "/" + name,
                             contents(QString::fromLatin1(folder) + "/" + name));
        EXPECT_EQ(files.size(), 24);
        if (first.isEmpty()) {
            first = files;
            firstErr = r.err;
        } else {
            EXPECT_TRUE(files == first) << "-j " << jobs << " wrote other files than -j 1";
            EXPECT_EQ(show(r.err), show(firstErr)) << "-j " << jobs;
        }
    }
}

TEST_F(Batch, CommandLinesThatCannotBeUnderstoodExitWith2)
{
    write("sub/cards.jsonl", "");
    const std::vector<QStringList> cases = {
        {"--batch", "sub/cards.jsonl", "card.bmp"},
        {"-j", "2", "card.bmp"},
        {"-j", "0", "--batch", "sub/cards.jsonl"},
        {"-j257", "--batch", "sub/cards.jsonl"},
        {"--jobs=x", "--batch", "sub/cards.jsonl"},
        {"--batch"},
        {"--batch", "-", "--text-file", "-"},
        {"--output", "card.bmp", "--batch", "sub/cards.jsonl"},
        {"--report", "log.jsonl", "card.bmp"},
        {"--report=", "--batch", "sub/cards.jsonl"},
        {"--batch-format", "tsv", "--batch", "sub/cards.jsonl"},
        {"--batch-format", "csv", "card.bmp"},
        {"--batch", "-", "--avatar", "-"},
    };
    for (const QStringList &args : cases) {
        const Outcome r = run(args);
        EXPECT_EQ(r.exitCode, 2) << args.join(' ').toStdString() << ": " << show(r.err);
        EXPECT_TRUE(r.err.startsWith("vellora-card: ")) << show(r.err);
    }
    const Outcome empty = run({"-j3", "--batch", "sub/cards.jsonl"});
    EXPECT_EQ(empty.exitCode, 0) << show(empty.err);
    EXPECT_EQ(show(empty.err), "0 cards written, 0 failed\n");

    const Outcome absent = run({"--batch", "sub/none.jsonl"});
    EXPECT_EQ(absent.exitCode, 1);
    EXPECT_EQ(show(absent.err), "Cannot open file \"sub/none.jsonl\". No such file or directory\n");
}

// A batch never writes over what it reads: the batch file, the report, and
// the avatar and text file of any line, later lines included, found by the
// file's identity whatever name or link the output uses; all before any
// card is written.
TEST_F(Batch, NoCardReplacesAFileTheBatchReads)
{
    write("sub/body.txt", "正文");
    ASSERT_TRUE(QFile::copy(path("sub/face.bmp"), path("sub/later.bmp")));
    ASSERT_EQ(::symlink("face.bmp", path("sub/face-link.bmp").toLocal8Bit().constData()), 0);
    const QByteArray batch =
        R"({"avatar": "face.bmp", "output": "cards.jsonl"})" "\n"           // the batch file
        R"({"avatar": "face.bmp", "output": "later.bmp"})" "\n"             // line 5's avatar
        R"({"avatar": "face.bmp", "output": "body.txt"})" "\n"              // line 5's text file
        R"({"avatar": "face.bmp", "output": "face-link.bmp"})" "\n"         // its own, by a link
        R"({"avatar": "later.bmp", "text-file": "body.txt", "output": "ok.bmp"})" "\n"
        R"({"avatar": "face.bmp", "output": "hard.jsonl"})" "\n"            // the batch, hard-linked
        R"({"avatar": "face.bmp", "output": "../log.jsonl"})" "\n";         // the report
    write("sub/cards.jsonl", batch);
    ASSERT_EQ(::link(path("sub/cards.jsonl").toLocal8Bit().constData(),
                     path("sub/hard.jsonl").toLocal8Bit().constData()), 0);
    const QByteArray face = contents("sub/face.bmp");

    const Outcome r = run(kDefaults + QStringList{"--report", "log.jsonl", "--batch", "sub/cards.jsonl"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(show(r.err),
              "line 1: the output \"sub/cards.jsonl\" is the batch file\n"
              "line 2: the output \"sub/later.bmp\" is the avatar of line 5\n"
              "line 3: the output \"sub/body.txt\" is the text file of line 5\n"
              "line 4: the output \"sub/face-link.bmp\" is the avatar of line 1\n"
              "line 6: the output \"sub/hard.jsonl\" is the batch file\n"
              "line 7: the output \"sub/../log.jsonl\" is the report\n"
              "1 card written, 6 failed\n");
    EXPECT_EQ(contents("sub/cards.jsonl"), batch);
    EXPECT_EQ(contents("sub/later.bmp"), face);
    EXPECT_EQ(contents("sub/body.txt"), QByteArray("正文"));
    EXPECT_EQ(contents("sub/face.bmp"), face);
    EXPECT_TRUE(QFileInfo(path("sub/face-link.bmp")).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(path("sub/ok.bmp")));

    // A report that is the batch file is refused before anything is read.
    const Outcome report = run(kDefaults + QStringList{"--report", "sub/hard.jsonl", "--batch",
                                                       "sub/cards.jsonl"});
    EXPECT_EQ(report.exitCode, 1);
    EXPECT_EQ(show(report.err), "the report \"sub/hard.jsonl\" is the batch file\n");
    EXPECT_EQ(contents("sub/cards.jsonl"), batch);

    // From standard input later lines are not known ahead: a line may not
    // read what an earlier one writes.
    const Outcome piped = run(kDefaults + QStringList{"--batch", "-"},
                              R"({"avatar": "sub/face.bmp", "output": "a.bmp"})" "\n"
                              R"({"avatar": "a.bmp", "output": "b.bmp"})" "\n"
                              R"({"avatar": "sub/face.bmp", "output": "sub/later.bmp"})" "\n"
                              R"({"avatar": "sub/later.bmp", "output": "c.bmp"})" "\n");
    EXPECT_EQ(piped.exitCode, 1);
    EXPECT_EQ(show(piped.err), "line 2: the avatar \"a.bmp\" is the output of line 1\n"
                               "line 4: the avatar \"sub/later.bmp\" is the output of line 3\n"
                               "2 cards written, 2 failed\n");
}

// A size that cannot be drawn is named with the limit it passes, in the
// same words for a card on its own and a batch line; under a memory limit
// too, where the card would not even be given room.
TEST_F(Batch, ASizeThatCannotBeDrawnIsNamed)
{
    const std::string wide(1 << 20, 'W');
    const struct {
        QStringList options;
        QByteArray line;
        const char *error;
    } cases[] = {
        {{"--no-fit", "--width", "-5"}, R"({"fit": false, "width": -5})",
         "The card is empty (-5 x 300 pixels): nothing was written"},
        {{"--no-fit", "--width", "100000", "--height", "100000"},
         R"({"fit": false, "width": 100000, "height": 100000})",
         "The card would be 100000 x 100000 pixels, more than the 268435456 a card may have"},
        {{"--no-fit", "--width", "10000", "--height", "10000", "--scale", "2"},
         R"({"fit": false, "width": 10000, "height": 10000, "scale": 2})",
         "The card would be 20000 x 20000 pixels, more than the 268435456 a card may have"},
        // A fitted card as wide as a nickname of 1 MiB.
        {{"--fit", "--nick", QString::fromStdString(wide)},
         QByteArray(R"({"fit": true, "nick": ")") + wide.c_str() + "\"}",
         "The card would be 8388665 x 88 pixels, more than the 268435456 a card may have"},
    };
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory cannot be had under a limit.
    const std::vector<bool> limits{false};
#else
    const std::vector<bool> limits{false, true};
#endif
    for (const auto &c : cases) {
        for (const bool limited : limits) {
            const QStringList time{"--avatar", "sub/face.bmp", "--time", kTime};
            QByteArray line = c.line;
            line.insert(line.size() - 1, R"(, "output": "c.bmp")");
            write("cards.jsonl", line + "\n");
            QProcess alone;
            QProcess batch;
            for (QProcess *process : {&alone, &batch}) {
                if (limited)
                    process->setChildProcessModifier([] {
                        const rlimit limit{400u << 20, 400u << 20};
                        ::setrlimit(RLIMIT_AS, &limit);
                    });
            }
            // The nickname travels in the batch file: as an argument it
            // would pass the system's limit on one argument.
            if (c.options.size() < 3 || c.options[1] != "--nick") {
                start(alone, time + c.options + QStringList{"c.bmp"});
                ASSERT_TRUE(alone.waitForFinished(60000));
                EXPECT_EQ(show(alone.readAllStandardError()), std::string(c.error) + "\n")
                    << (limited ? "limited" : "");
                EXPECT_EQ(alone.exitCode(), 1);
            }
            start(batch, time + QStringList{"--batch", "cards.jsonl"});
            ASSERT_TRUE(batch.waitForFinished(60000));
            EXPECT_EQ(show(batch.readAllStandardError()),
                      "line 1: " + std::string(c.error) + "\n0 cards written, 1 failed\n")
                << (limited ? "limited" : "");
            EXPECT_FALSE(QFileInfo::exists(path("c.bmp")));
        }
    }
}

// Two names of one new file, through a linked folder or a path that goes
// out of a folder and back in, are one output: the first line's card is
// the one written.
TEST_F(Batch, ALinkedFolderDoesNotNameAFileTwice)
{
    ASSERT_TRUE(QDir(path("sub")).mkpath("o"));
    ASSERT_EQ(::symlink("o", path("sub/olink").toLocal8Bit().constData()), 0);
    ASSERT_EQ(::symlink("sub/o", path("top").toLocal8Bit().constData()), 0);
    write("sub/cards.jsonl", R"({"avatar": "face.bmp", "nick": "first", "output": "o/x.bmp"})" "\n"
                             R"({"avatar": "face.bmp", "output": "olink/x.bmp"})" "\n"
                             R"({"avatar": "face.bmp", "output": "../top/x.bmp"})" "\n"
                             R"({"avatar": "face.bmp", "output": "olink/y.bmp"})" "\n");
    const Outcome r = run(kDefaults + QStringList{"-j", "4", "--batch", "sub/cards.jsonl"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(show(r.err), "line 2: the output \"sub/olink/x.bmp\" is already named by line 1\n"
                           "line 3: the output \"sub/../top/x.bmp\" is already named by line 1\n"
                           "2 cards written, 2 failed\n");
    const Outcome first = run(kDefaults + QStringList{"--avatar", "sub/face.bmp", "--nick", "first",
                                                      "first.bmp"});
    ASSERT_EQ(first.exitCode, 0) << show(first.err);
    EXPECT_TRUE(contents("sub/o/x.bmp") == contents("first.bmp"));
    EXPECT_TRUE(QFileInfo::exists(path("sub/o/y.bmp")));
}

// --report: one JSON object for each line that is not blank, in line
// order whatever the number of workers, saying what became of it.
TEST_F(Batch, TheReportHasALineForEachBatchLineInOrder)
{
    QByteArray batch;
    for (int i = 0; i < 12; ++i) {
        batch += QStringLiteral(R"({"avatar": "face.bmp", "nick": "%1", "output": "c%1.bmp"})")
                     .arg(i)
                     .toUtf8() +
                 "\n";
        if (i % 5 == 0)
            batch += "\n" +
                     QStringLiteral(R"({"avatar": "none.bmp", "output": "x%1\n.bmp"})").arg(i).toUtf8() +
                     "\n" R"({"nick": 1})" "\n" +
                     // Refused for another key, it still names its output.
                     QStringLiteral(R"({"output": "k%1.bmp", "nik": "K"})").arg(i).toUtf8() + "\n";
    }
    write("sub/cards.jsonl", batch);
    for (const char *jobs : {"1", "4"}) {
        QFile::remove(path("log.jsonl"));
        const Outcome r = run(kDefaults + QStringList{"-j", jobs, "--report", "log.jsonl", "--batch",
                                                      "sub/cards.jsonl"});
        EXPECT_EQ(r.exitCode, 1) << show(r.err);
        const QList<QByteArray> lines = contents("log.jsonl").split('\n');
        ASSERT_EQ(lines.size(), 12 + 3 * 3 + 1) << "-j " << jobs << ": " << show(contents("log.jsonl"));
        EXPECT_TRUE(lines.last().isEmpty()) << "the last line has no line end";
        long long lastLine = 0;
        int written = 0;
        for (int i = 0; i + 1 < lines.size(); ++i) {
            QJsonParseError error;
            const QJsonObject entry = QJsonDocument::fromJson(lines[i], &error).object();
            ASSERT_EQ(error.error, QJsonParseError::NoError) << show(lines[i]);
            const long long line = entry["line"].toInteger();
            EXPECT_GT(line, lastLine) << "not in line order: " << show(lines[i]);
            lastLine = line;
            EXPECT_GE(entry["seconds"].toDouble(-1), 0) << show(lines[i]);
            EXPECT_GT(entry["start"].toDouble(), 1.7e9) << show(lines[i]);
            const QString status = entry["status"].toString();
            if (status == "written") {
                ++written;
                EXPECT_TRUE(entry["output"].toString().startsWith("sub/c")) << show(lines[i]);
                EXPECT_FALSE(entry.contains("error")) << show(lines[i]);
                EXPECT_TRUE(QFileInfo::exists(path(entry["output"].toString()))) << show(lines[i]);
            } else if (entry["output"].toString().startsWith("sub/k")) {
                EXPECT_EQ(status, "failed");
                EXPECT_EQ(entry["error"].toString(), "unknown key \"nik\"");
            } else if (entry["output"].isNull()) {
                EXPECT_EQ(status, "failed");
                EXPECT_EQ(entry["error"].toString(), "no \"output\" given");
            } else {
                EXPECT_EQ(status, "failed");
                EXPECT_TRUE(entry["output"].toString().startsWith("sub/x") &&
                            entry["output"].toString().endsWith("\n.bmp"))
                    << "the name as it stands: " << show(lines[i]);
                EXPECT_EQ(entry["error"].toString(),
                          "Cannot open file \"sub/none.bmp\". No such file or directory");
            }
        }
        EXPECT_EQ(written, 12) << "-j " << jobs;
    }

    const Outcome unwritable = run(kDefaults + QStringList{"--report", "no/such/log.jsonl", "--batch",
                                                           "sub/cards.jsonl"});
    EXPECT_EQ(unwritable.exitCode, 1);
    EXPECT_EQ(show(unwritable.err),
              "Cannot create file \"no/such/log.jsonl\". No such file or directory\n");
}

// A stop asked for while the batch's reader waits for more lines: the
// cards already given are finished whole, the summary says the run was
// cut short, and the status is that of the signal.
TEST_F(Batch, SigintFinishesTheCardsBeingDrawnAndSummarises)
{
    QProcess process;
    start(process, kDefaults + QStringList{"--avatar", "sub/face.bmp", "--batch", "-"});
    QByteArray lines;
    for (int i = 0; i < 40; ++i)
        lines += QStringLiteral(R"({"output": "c%1.bmp"})").arg(i).toUtf8() + "\n";
    process.write(lines);
    ASSERT_TRUE(process.waitForBytesWritten(10000));
    for (int wait = 0; wait < 200 && !QFileInfo::exists(path("c39.bmp")); ++wait)
        QThread::msleep(50);
    ASSERT_TRUE(QFileInfo::exists(path("c39.bmp"))) << "the cards given were not drawn";
    ::kill(pid_t(process.processId()), SIGINT);
    ASSERT_TRUE(process.waitForFinished(10000)) << "the run did not stop";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 128 + SIGINT);
    EXPECT_EQ(show(process.readAllStandardError()),
              "40 cards written, 0 failed; stopped before the end of the batch\n");
    for (int i = 0; i < 40; ++i) {
        const QImage card = bmpImage(contents(QStringLiteral("c%1.bmp").arg(i)));
        EXPECT_EQ(card.size(), QSize(120, 90)) << "card " << i;
    }
}

// Killed at any moment while replacing many files, a batch leaves each
// output the old file or the whole new card, and at most one hidden
// temporary name: only the committer names a new file before it is in
// place, one file at a time.
TEST_F(Batch, AKilledBatchLeavesAtMostOneTemporary)
{
    constexpr int kCards = 800;
    const QByteArray old = "an old file\n";
    QByteArray batch;
    for (int i = 0; i < kCards; ++i) {
        write(QStringLiteral("sub/c%1.bmp").arg(i), old);
        batch += QStringLiteral(R"({"avatar": "face.bmp", "output": "c%1.bmp"})").arg(i).toUtf8() + "\n";
    }
    write("sub/cards.jsonl", batch);
    // Killed once the first card is in place, and later ones: by the cards
    // done rather than by time, since on a fast disk (a tmpfs /tmp) the whole
    // batch takes a fraction of a second.
    for (const int after : {0, 100, 400}) {
        QProcess process;
        start(process, kDefaults + QStringList{"-j", "8", "--batch", "sub/cards.jsonl"});
        const QString card = QStringLiteral("sub/c%1.bmp").arg(after);
        QElapsedTimer waited;
        waited.start();
        while (contents(card) == old && waited.elapsed() < 30000)
            QThread::msleep(1);
        ::kill(pid_t(process.processId()), SIGKILL);
        ASSERT_TRUE(process.waitForFinished(10000));
        const QStringList hidden = QDir(path("sub")).entryList({".*.tmp"}, QDir::Files | QDir::Hidden);
        EXPECT_LE(hidden.size(), 1) << "killed after card " << after << ": " << hidden.join(' ').toStdString();
        int replaced = 0;
        for (int i = 0; i < kCards; ++i) {
            const QByteArray bytes = contents(QStringLiteral("sub/c%1.bmp").arg(i));
            if (bytes == old)
                continue;
            ++replaced;
            EXPECT_EQ(bmpImage(bytes).size(), QSize(120, 90)) << "card " << i << " cut short";
        }
        for (const QString &name : hidden)
            QFile::remove(path("sub/" + name));
        for (int i = 0; i < kCards; ++i)
            write(QStringLiteral("sub/c%1.bmp").arg(i), old);
        EXPECT_GT(replaced, 0) << "killed before any card was in place";
        EXPECT_LT(replaced, kCards) << "killed after the last card";
    }
}

// Every card opens files (its avatar, its faces, its output and folder),
// and cards on their way to their place hold some of them; under a low
// limit on open files the batch runs fewer at once rather than fail cards
// with "Too many open files" or draw a text from another face than the one
// that could not be opened. Each run writes the files a run without the
// limit writes.
TEST_F(Batch, ALowLimitOnOpenFilesIsSlowerNeverWrong)
{
    constexpr int kCards = 90;
    QByteArray batch;
    for (int i = 0; i < kCards; ++i) {
        // Fitted cards with a character only a large face has, PNG and
        // scaled cards; a third of them replace a file.
        const QString name = QStringLiteral("c%1.%2").arg(i).arg(i % 3 == 1 ? "png" : "bmp");
        if (i % 3 == 0)
            write("sub/" + name, "an old file\n");
        const QString extra = i % 3 == 0   ? R"("fit": true, "text": "𠀀 ภาษาไทย ភាសាខ្មែរ ພາສາລາວ %1")"
                              : i % 3 == 1 ? R"("nick": "签名 %1")"
                                           : R"("scale": 2, "nick": "%1")";
        batch += (QStringLiteral(R"({"avatar": "face.bmp", )") + extra.arg(i) +
                  QStringLiteral(R"(, "output": "%1"})").arg(name))
                     .toUtf8() +
                 "\n";
    }
    write("sub/cards.jsonl", batch);
    ASSERT_TRUE(QDir(path("ref")).mkpath("."));
    write("ref/cards.jsonl", batch);
    QFile::copy(path("sub/face.bmp"), path("ref/face.bmp"));
    const Outcome reference = run(kDefaults + QStringList{"--batch", "ref/cards.jsonl"});
    ASSERT_EQ(reference.exitCode, 0) << show(reference.err);

    const QString processors = QString::number(QThread::idealThreadCount());
    for (const rlim_t limit : {rlim_t{12}, rlim_t{20}, rlim_t{64}}) {
        for (const QString &jobs : {QStringLiteral("1"), processors}) {
            QProcess process;
            process.setChildProcessModifier([limit] {
                const rlimit open{limit, limit};
                ::setrlimit(RLIMIT_NOFILE, &open);
            });
            start(process, kDefaults + QStringList{"-j", jobs, "--batch", "sub/cards.jsonl"});
            process.closeWriteChannel();
            ASSERT_TRUE(process.waitForFinished(120000));
            const std::string at = "ulimit -n " + std::to_string(limit) + ", -j " + jobs.toStdString();
            EXPECT_EQ(show(process.readAllStandardError()), "90 cards written, 0 failed\n") << at;
            EXPECT_EQ(process.exitCode(), 0) << at;
            for (const QString &name : QDir(path("ref")).entryList({"c*"}, QDir::Files))
                EXPECT_TRUE(contents("sub/" + name) == contents("ref/" + name))
                    << at << ": " << name.toStdString() << " differs from the card drawn without the limit";
        }
    }
}

// On a terminal a progress bar is drawn on the one line, and taken away
// again for each report and the summary, which stand on lines of their own.
TEST_F(Batch, ATerminalShowsAProgressBarThatGivesWayToReports)
{
    QByteArray batch;
    for (int i = 0; i < 300; ++i)
        batch += QStringLiteral(R"({"avatar": "face.bmp", "output": "c%1.bmp"})").arg(i).toUtf8() + "\n";
    batch += R"({"avatar": "none.bmp", "output": "x.bmp"})"
             "\n";
    write("sub/cards.jsonl", batch);

    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    // Held open here too, so that reading never fails for want of a writer
    // before the program has started or after it has ended.
    const QByteArray name = ::ptsname(terminal);
    const int side = ::open(name.constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    QProcess process;
    process.setStandardErrorFile(QString::fromLocal8Bit(name));
    // The terminal is this test's own, whatever TERM the tests run under: a
    // "dumb" one there would rightly get no bar.
    QProcessEnvironment terminalType;
    terminalType.insert("TERM", "xterm");
    start(process, kDefaults + QStringList{"-j", "2", "--batch", "sub/cards.jsonl"}, terminalType);
    // Read until the program has ended and the terminal has nothing more.
    QByteArray shown;
    QElapsedTimer waited;
    waited.start();
    for (bool ended = false; waited.elapsed() < 60000;) {
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 200) > 0) {
            char chunk[4096];
            const ssize_t got = ::read(terminal, chunk, sizeof chunk);
            if (got <= 0)
                break;
            shown.append(chunk, qsizetype(got));
        } else if (ended) {
            break;
        }
        ended = ended || process.waitForFinished(0) || process.state() == QProcess::NotRunning;
    }
    ::close(side);
    ::close(terminal);
    ASSERT_TRUE(process.state() == QProcess::NotRunning || process.waitForFinished(1000))
        << "the run did not end";
    EXPECT_EQ(process.exitCode(), 1);
    // The terminal turns each line end into CR LF.
    shown.replace("\r\n", "\n");
    EXPECT_TRUE(shown.contains(" cards ")) << "no progress bar: " << show(shown);
    EXPECT_TRUE(shown.contains("/301 cards")) << "no count of all cards: " << show(shown);
    EXPECT_TRUE(shown.contains("\r\033[Kline 301: Cannot open file \"sub/none.bmp\". No such file or "
                               "directory\n"))
        << show(shown);
    EXPECT_TRUE(shown.endsWith("\r\033[K300 cards written, 1 failed\n")) << show(shown);
}

} // namespace
