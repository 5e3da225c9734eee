// From the fields to the card description: the line-break rule of typed and
// of read body texts, the order the sizes are converted in, and the window
// and the command-line renderer drawing the same card from the same texts.

#include "engine/CardFields.h"
#include "window/Unit1.h"
#include "codec/bmp.h"
#include "codec/errors.h"
#include "desktop/application.h"
#include "qt_picture.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace {

// Both rules run on the same inputs, so a row shows at once where they part: the two expected
// columns differ only for the text that starts with a byte-order mark.
TEST(CardFields, BodyLinesAreJoinedByTheRuleOfTheirSource)
{
    // An LF without a CR before it gains one, and an existing CR LF is not doubled. In
    // "one\n\r\n\ntwo" the first and last LF are completed and the pair between them is kept,
    // which gives three CR LF in a row.
    const struct {
        const char *given;
        const char *typed;
        const char *read;
    } cases[] = {
        {"", "", ""},
        {"one", "one", "one"},
        {"one\ntwo\n", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
        {"one\r\ntwo", "one\r\ntwo", "one\r\ntwo"},
        {"one\n\r\n\ntwo", "one\r\n\r\n\r\ntwo", "one\r\n\r\n\r\ntwo"},
        // A lone CR, as pasting brings it, stays.
        {"one\rtwo\r", "one\rtwo\r", "one\rtwo\r"},
        {"\r\r\n", "\r\r\n", "\r\r\n"},
        // A byte-order mark is an editor's, not the text's: dropped from a
        // file's start only.
        {"\xEF\xBB\xBFhi\n", "\xEF\xBB\xBFhi\r\n", "hi\r\n"},
        {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(typedContent(c.given), c.typed) << "typed \"" << c.given << "\"";
        EXPECT_EQ(fileContent(c.given), c.read) << "read \"" << c.given << "\"";
    }
}

TEST(CardFields, TheDescriptionTakesEveryFieldAndTheHeightIsConvertedFirst)
{
    // The values are positional, so their order must follow the members of CardFields. The sizes
    // are text: "$10" is hexadecimal and gives 16, and the leading blank of " 20" is accepted.
    CardFields fields{"face.bmp", "$10", " 20", "nick", "sign", "a\nb", "宋体"};
    TPicMSG msg = describeCard(fields);
    EXPECT_EQ(msg.HeadFile, "face.bmp");
    EXPECT_EQ(msg.ImageWidth, 16);
    EXPECT_EQ(msg.ImageHeight, 20);
    EXPECT_EQ(msg.NickName, "nick");
    EXPECT_EQ(msg.Signature, "sign");
    EXPECT_EQ(msg.Content, "a\r\nb");
    EXPECT_EQ(msg.FontName, "宋体");

    // The other fields stay as they were. The dropped byte-order mark shows that describeCard
    // follows contentSource, since typed text would keep it.
    fields.contentSource = ContentSource::File;
    fields.content = "\xEF\xBB\xBFx\n";
    EXPECT_EQ(describeCard(fields).Content, "x\r\n");

    // Both sizes bad: the height's error is the one reported.
    fields.width = "wide";
    // The two bad texts differ so that the message tells which one was converted first: 'wide' in
    // it would mean the width.
    fields.height = "high";
    try {
        describeCard(fields);
        ADD_FAILURE() << "no error for bad sizes";
    } catch (const platform::Error &e) {
        EXPECT_STREQ(e.what(), "'high' is not a valid integer value");
    }
}

// The window's card as a picture, whichever way the window holds it.
platform::Picture pictureOf(const QImage &image) { return testing_support::fromQImage(image); }
platform::Picture pictureOf(const platform::Picture &picture) { return picture; }

// The card vellora-card writes for these options, as a picture.
platform::Picture cardFromTheCommandLine(const QString &folder, const QStringList &options)
{
    const QString output = folder + QStringLiteral("/card.bmp");
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(VELLORA_CARD_EXE), QStringList(options) << output);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        ADD_FAILURE() << "vellora-card failed: " << process.readAllStandardError().toStdString();
        return {};
    }
    return platform::readBmpFile(output.toStdString());
}

TEST(CardFields, TheWindowAndTheCommandLineDrawTheSameCardFromTheSameTexts)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const platform::LocalTime shown{2024, 5, 3, 9, 5, 7};
    const QString face = QStringLiteral(VELLORA_FACE_BMP);
    const struct {
        const char *body;
        bool autoFit;
    } cases[] = {
        {"two\nlines", true},
        {"a lone\rCR and\r\na pair", true},
        {"\xEF\xBB\xBFmarked", true},
        {"fixed\rsize\n", false},
    };
    // An error would otherwise wait in a message box.
    const platform::ErrorSink before = platform::setErrorSink([](const QString &, const QString &text) {
        ADD_FAILURE() << "error report: " << text.toStdString();
    });
    for (const auto &c : cases) {
        TForm1 form(TForm1::Services{QFileInfo(face).path(), nullptr, [&] { return shown; }});
        form.Edit1->setText(face);
        form.Edit2->setText(QStringLiteral("230"));
        form.Edit5->setText(QStringLiteral("120"));
        form.Edit3->setText(QStringLiteral("小明"));
        form.Edit4->setText(QStringLiteral("Signature"));
        form.Memo1->setPlainText(QString::fromUtf8(c.body));
        form.CheckBox1->setChecked(c.autoFit);
        form.Button2Click();

        QStringList options{QStringLiteral("--avatar"), face,
                            QStringLiteral("--width"), QStringLiteral("230"),
                            QStringLiteral("--height"), QStringLiteral("120"),
                            QStringLiteral("--nick"), QStringLiteral("小明"),
                            QStringLiteral("--signature"), QStringLiteral("Signature"),
                            QStringLiteral("--text"), QString::fromUtf8(c.body),
                            QStringLiteral("--time"), QStringLiteral("2024-05-03 09:05:07")};
        if (!c.autoFit)
            options << QStringLiteral("--no-fit");
        const platform::Picture fromCommandLine = cardFromTheCommandLine(folder.path(), options);
        const platform::Picture fromWindow = pictureOf(form.card());
        EXPECT_EQ(fromWindow.size(), fromCommandLine.size()) << "body \"" << c.body << "\"";
        EXPECT_TRUE(fromWindow == fromCommandLine) << "body \"" << c.body << "\"";
    }
    platform::setErrorSink(before);
}

} // namespace
