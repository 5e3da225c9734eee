// The window's dialogs: the avatar and font commands, the save command with
// its name, format and replace question, and its failures; what the window
// remembers of them between runs. Most dialogs are answered by the test; the
// toolkit's own file and font dialogs are driven as a user would drive them.
// Error reports are recorded instead of shown.

#include "window_fixture.h"

#include "codec/bmp.h"
#include "codec/image_file.h"
#include "desktop/dialogs.h"
#include "graphics/fonts.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QFontDialog>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace {

using namespace window_test;

// ---------------------------------------------------------------------------
// Avatar and font commands

TEST_F(WindowTest, AvatarCommandChangesOnlyItsTextBox)
{
    auto form = makeForm();
    const qint64 preview = form->Image1->picture().cacheKey();

    const QString typed = folder.path() + QStringLiteral("/does-not-exist.bmp");
    dialogs->openAnswers = {typed, std::nullopt};
    form->Button1Click();
    EXPECT_EQ(str(form->Edit1->text()), str(typed)) << "a typed name is taken even if missing";
    form->Button1Click();
    EXPECT_EQ(str(form->Edit1->text()), str(typed)) << "cancel changes nothing";

    ASSERT_EQ(dialogs->openRequests.size(), 2u);
    const QList<platform::FileFilter> filters = {
        {QStringLiteral("BMP 图片"), {QStringLiteral("*.BMP")}},
        {QStringLiteral("所有图片"),
         {QStringLiteral("*.BMP"), QStringLiteral("*.PNG"), QStringLiteral("*.JPG"), QStringLiteral("*.JPEG"),
          QStringLiteral("*.GIF"), QStringLiteral("*.WEBP"), QStringLiteral("*.TIF"), QStringLiteral("*.TIFF"),
          QStringLiteral("*.ICO"), QStringLiteral("*.CUR"), QStringLiteral("*.HEIC"), QStringLiteral("*.HEIF"),
          QStringLiteral("*.AVIF"),
          QStringLiteral("*.JXL")}},
    };
    for (const platform::FileDialogRequest &r : dialogs->openRequests) {
        EXPECT_EQ(str(r.folder), str(folder.path()));
        EXPECT_EQ(r.filters, filters) << "BMP first, then every readable picture";
    }
    EXPECT_EQ(str(dialogs->openRequests[0].fileName), "");
    EXPECT_EQ(str(dialogs->openRequests[1].fileName), str(typed)) << "the last name is offered again";
    EXPECT_EQ(form->Image1->picture().cacheKey(), preview) << "no redraw";
    expectNoReports();
}

// A drag over `target` carrying `urls` (and their text, as file managers
// give it); returns whether the drag is taken, after dropping it when it is.

TEST_F(WindowTest, FontCommandStartsFromItsOwnFontAndSetsOnlyTheFace)
{
    auto form = makeForm();
    const qint64 preview = form->Image1->picture().cacheKey();
    QFont chosen(QStringLiteral("DejaVu Sans"));
    chosen.setPointSize(20);
    chosen.setBold(true);
    dialogs->fontAnswers = {chosen, std::nullopt};

    form->Button4Click();
    EXPECT_EQ(str(form->Edit6->text()), "DejaVu Sans");
    form->Button4Click();
    EXPECT_EQ(str(form->Edit6->text()), "DejaVu Sans") << "cancel changes nothing";

    ASSERT_EQ(dialogs->fontRequests.size(), 2u);
    EXPECT_EQ(str(dialogs->fontRequests[0].family()),
              platform::fontFamiliesForFace(platform::kDefaultFace).front())
        << "the face the default name stands for";
    EXPECT_EQ(dialogs->fontRequests[0].pixelSize(), 11);
    EXPECT_EQ(str(dialogs->fontRequests[1].family()), "DejaVu Sans") << "starts from the last choice";
    EXPECT_EQ(form->Image1->picture().cacheKey(), preview) << "no redraw";
}

TEST(FileDialogPatterns, EveryLetterCaseIsListed)
{
    // Three letters with two cases each give 2 * 2 * 2 = 8 patterns; the star and the dot have no
    // case. The dialog needs them all where file names are case sensitive.
    const QStringList variants = platform::caseVariants(QStringLiteral("*.BMP"));
    EXPECT_EQ(variants.size(), 8);
    for (const char *name : {"*.bmp", "*.BMP", "*.Bmp", "*.bMp", "*.bmP"})
        EXPECT_TRUE(variants.contains(QLatin1String(name))) << "missing " << name;
}

// ---------------------------------------------------------------------------
// Saving

TEST(SaveName, TheFiltersExtensionIsAppendedUnlessAlreadyThere)
{
    using platform::ImageFileFormat;
    // Only the end of the file name counts, compared without regard to case and kept as typed. So
    // "a.BMP" stays, "a.png" saved as BMP becomes "a.png.bmp", and the ".bmp" in
    // "/tmp/dir.bmp/card" belongs to the folder, so the name still gets its own extension.
    const struct {
        const char *chosen;
        ImageFileFormat format;
        const char *written;
    } cases[] = {
        {"a", ImageFileFormat::Bmp, "a.bmp"},
        {"a.bmp", ImageFileFormat::Bmp, "a.bmp"},
        {"a.BMP", ImageFileFormat::Bmp, "a.BMP"},
        {"a.Bmp", ImageFileFormat::Bmp, "a.Bmp"},
        {"a.png", ImageFileFormat::Bmp, "a.png.bmp"},
        {"a.bmp.txt", ImageFileFormat::Bmp, "a.bmp.txt.bmp"},
        {"/tmp/dir.bmp/card", ImageFileFormat::Bmp, "/tmp/dir.bmp/card.bmp"},
        {"a", ImageFileFormat::Png, "a.png"},
        {"a.png", ImageFileFormat::Png, "a.png"},
        {"a.PNG", ImageFileFormat::Png, "a.PNG"},
        {"a.pNg", ImageFileFormat::Png, "a.pNg"},
        {"a.bmp", ImageFileFormat::Png, "a.bmp.png"},
        {"/tmp/dir.png/card", ImageFileFormat::Png, "/tmp/dir.png/card.png"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str(TForm1::savedFileName(QLatin1String(c.chosen), c.format)), c.written)
            << "chosen \"" << c.chosen << "\"";
}

// The PNG filter, second in the list, writes PNG under a ".png" name and is
// selected again the next time.
TEST_F(WindowTest, SaveWithThePngFilterWritesAPng)
{
    auto form = makeForm();
    const QString chosen = folder.path() + QStringLiteral("/card");
    dialogs->saveAnswers = {platform::FileDialogAnswer(chosen, 1)};
    form->Button3Click();
    expectNoReports();
    ASSERT_EQ(dialogs->saveRequests.size(), 1u);
    const QList<platform::FileFilter> filters = {
        {QStringLiteral("BMP 图片"), {QStringLiteral("*.BMP")}},
        {QStringLiteral("PNG 图片"), {QStringLiteral("*.PNG")}},
    };
    EXPECT_EQ(dialogs->saveRequests[0].filters, filters) << "BMP first, then PNG";
    EXPECT_EQ(dialogs->saveRequests[0].filterIndex, 0) << "BMP is selected at first";

    const QByteArray bytes = readAll(chosen + QStringLiteral(".png"));
    EXPECT_TRUE(bytes.startsWith("\x89PNG\r\n\x1a\n")) << "have " << bytes.left(8).toHex().toStdString();
    QImage back;
    ASSERT_TRUE(back.loadFromData(bytes, "PNG"));
    EXPECT_EQ(testing_support::fromQImage(back), form->card());
    EXPECT_FALSE(QFile::exists(chosen)) << "nothing under the bare name";

    // The PNG filter is offered again; BMP chosen then writes BMP.
    dialogs->saveAnswers = {platform::FileDialogAnswer(chosen + QStringLiteral(".PNG"), 1),
                            platform::FileDialogAnswer(chosen, 0)};
    form->Button3Click();
    EXPECT_TRUE(readAll(chosen + QStringLiteral(".PNG")).startsWith("\x89PNG"));
    form->Button3Click();
    EXPECT_TRUE(readAll(chosen + QStringLiteral(".bmp")).startsWith("BM"));
    ASSERT_EQ(dialogs->saveRequests.size(), 3u);
    EXPECT_EQ(dialogs->saveRequests[1].filterIndex, 1) << "the PNG filter is selected again";
    EXPECT_EQ(dialogs->saveRequests[2].filterIndex, 1);
    expectNoReports();
}

TEST_F(WindowTest, SaveWritesExactlyThePreviewedCard)
{
    auto form = makeForm();
    const platform::Picture &preview = form->card();
    ASSERT_FALSE(preview.isNull());
    const QString chosen = folder.path() + QStringLiteral("/card.bmp");
    dialogs->saveAnswers = {chosen};
    form->Button3Click();
    expectNoReports();

    EXPECT_FALSE(QFile::exists(chosen + QStringLiteral(".bmp")));
    const QByteArray bytes = readAll(chosen);
    EXPECT_EQ(bytes.size(), 54 + 4 * qint64(preview.width()) * preview.height());
    EXPECT_EQ(platform::readBmpFile(pathBytes(chosen)), preview);
    EXPECT_TRUE(dialogs->questions.empty()) << "no question for a new file";
}

TEST_F(WindowTest, SaveAsksBeforeReplacingAFile)
{
    auto form = makeForm();
    const QString chosen = folder.path() + QStringLiteral("/old");
    const QString target = chosen + QStringLiteral(".bmp");
    const QByteArray old = "an older file the user keeps";
    writeAll(target, old);

    dialogs->saveAnswers = {chosen};
    dialogs->confirmAnswers = {false};
    form->Button3Click();
    EXPECT_EQ(readAll(target), old) << "\"no\" keeps the old file byte for byte";
    ASSERT_EQ(dialogs->questions.size(), 1u);
    EXPECT_TRUE(dialogs->questions[0].contains(target)) << "have question " << str(dialogs->questions[0]);

    dialogs->saveAnswers = {chosen};
    dialogs->confirmAnswers = {true};
    form->Button3Click();
    EXPECT_EQ(platform::readBmpFile(pathBytes(target)).size(), form->card().size()) << "\"yes\" replaces";
    EXPECT_EQ(str(dialogs->saveRequests[1].fileName), str(chosen)) << "the last name is offered again";
    expectNoReports();
}

// Names that are not UTF-8 come from the dialogs as text with U+FFFD for
// the bytes it cannot show; the files are still found and written by their
// real bytes.
TEST_F(WindowTest, NamesThatAreNotUtf8AreOpenedAndSavedByTheirBytes)
{
    const std::string shut = QFile::encodeName(folder.path()).toStdString() + "/caf\xE9";
    ASSERT_EQ(::mkdir(shut.c_str(), 0755), 0);
    const std::string avatar = shut + "/face\xE9.bmp";
    platform::writeImageFile(avatar, avatarPicture(), platform::ImageFileFormat::Bmp);
    const std::string old = shut + "/old\xE9.bmp";
    platform::writeImageFile(old, avatarPicture(), platform::ImageFileFormat::Bmp);
    const auto shown = [](const std::string &bytes) { return QFile::decodeName(bytes.c_str()); };
    ASSERT_TRUE(shown(avatar).contains(QChar(0xFFFD))) << "the name must not read as UTF-8";

    auto form = makeForm();
    dialogs->openAnswers = {shown(avatar)};
    form->Button1Click();
    form->Button2Click();
    expectNoReports();

    // A new name in that folder, and the existing file chosen there.
    dialogs->saveAnswers = {shown(shut + "/new"), shown(old)};
    dialogs->confirmAnswers = {true};
    form->Button3Click();
    form->Button3Click();
    expectNoReports();
    EXPECT_EQ(dialogs->questions.size(), 1u) << "the existing file is asked about";
    const platform::Picture &preview = form->card();
    EXPECT_EQ(platform::readBmpFile(shut + "/new.bmp"), preview);
    EXPECT_EQ(platform::readBmpFile(old), preview);
    // Listed, and removed, by bytes: the toolkit's text of the folder's name
    // would reach another folder.
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(shut.c_str())) {
        while (const dirent *entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    EXPECT_EQ(names.size(), 3u) << "face, old and new, nothing else";
    for (const std::string &name : names)
        ::unlink((shut + "/" + name).c_str());
    ::rmdir(shut.c_str());
}

TEST_F(WindowTest, SaveFailuresAreReported)
{
    auto form = makeForm();
    // A folder that does not exist cannot be written, whoever runs the test.
    const QString unreachable = folder.path() + QStringLiteral("/no-such-folder/card.bmp");
    dialogs->saveAnswers = {unreachable};
    QTest::mouseClick(form->Button3, Qt::LeftButton);
    // The message names the full path as chosen, followed by the system's text for a missing
    // folder.
    expectOneReport(QStringLiteral("Cannot create file \"%1\". No such file or directory.").arg(unreachable));

    // A file size limit makes the write fail part way, as a full disk would.
    const QString target = folder.path() + QStringLiteral("/full.bmp");
    const QByteArray old = "the file before the failed save";
    writeAll(target, old);
    dialogs->saveAnswers = {target};
    dialogs->confirmAnswers = {true};
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without special rights.
    rlimit small = saved;
    // The card has to be larger than this for the write to fail. At 54 + 4 bytes a pixel, 1011
    // pixels already give 4098 bytes, just over 4096.
    small.rlim_cur = 4096;
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write return an error instead, so it must be set before the limit is lowered.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    QTest::mouseClick(form->Button3, Qt::LeftButton);
    // The limit holds for the whole process, so it is lifted before anything else is written, test
    // output included. The signal handler is put back only afterwards, in the reverse order of
    // setting up.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    expectOneReport(QStringLiteral("Stream write error."));
    // The old bytes can only survive if the target is not cut short before the new picture is
    // completely written.
    EXPECT_EQ(readAll(target), old) << "a failed save leaves the old file whole";
}

// ---------------------------------------------------------------------------
// The toolkit's own dialogs, driven through their controls

TEST(FilterLookup, TheFilterIsFoundByItsNameWithOrWithoutItsPatterns)
{
    const QList<platform::FileFilter> filters = {
        {QStringLiteral("BMP 图片"), {QStringLiteral("*.BMP")}},
        {QStringLiteral("PNG 图片"), {QStringLiteral("*.PNG")}},
    };
    // A toolkit may report a filter with its patterns or with spaces around it, and both must
    // still match. The name itself has to match whole: "PNG" alone is only the beginning of a name
    // and gives -1, as do an unknown name and an empty one.
    const struct {
        const char *reported;
        qsizetype index;
    } cases[] = {
        {"PNG 图片", 1},
        {"PNG 图片 (*.png *.PNG *.Png)", 1},
        {" BMP 图片 ", 0},
        {"BMP 图片 (*.bmp)", 0},
        {"JPEG 图片", -1},
        {"", -1},
        {"PNG", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platform::filterIndexOf(filters, QString::fromUtf8(c.reported)), c.index)
            << "reported \"" << c.reported << '"';
}

// Runs `drive` on the modal dialog of kind T once the event loop shows it. A
// dialog left open by `drive`, or one of another kind, is closed with a
// failure, so that a test never hangs on it.
template <typename T>
void whenShown(std::function<void(T *)> drive)
{
    // The timer only queues the work; it runs when the dialog's own event loop starts. So
    // whenShown() has to be called before the command that opens the dialog, because that command
    // does not return until the dialog closes.
    QTimer::singleShot(0, [drive = std::move(drive)] {
        QWidget *modal = QApplication::activeModalWidget();
        auto *dialog = qobject_cast<T *>(modal);
        if (!dialog) {
            ADD_FAILURE() << "the dialog shown is not a " << T::staticMetaObject.className();
            // The cast gives null both for a dialog of another kind and when no modal widget is up
            // at all; only in the first case is there something to close.
            if (auto *other = qobject_cast<QDialog *>(modal))
                other->reject();
            return;
        }
        drive(dialog);
        // A failed ASSERT inside `drive` leaves only `drive`, with the dialog still up. Rejecting
        // it here lets the blocked command return.
        if (dialog->isVisible()) {
            ADD_FAILURE() << "the dialog is still open";
            dialog->reject();
        }
    });
}

// What a file dialog showed, and the answer a user gives it: the folder
// gone to (none: stays), the filter picked from the list (none: left as it
// is) and the name typed (none: cancelled with Escape).
struct FileDialogVisit {
    QString filterShown;
    QString folderShown;
    // The ASSERT macros return from the function without a value, so this has to be void; what was
    // seen is handed back through the fields.
    void answer(QFileDialog *dialog, const char *filter, const QString &typed,
                const QString &goTo = QString())
    {
        // These are the object names inside Qt's own widget dialog. A native platform dialog has
        // no such children, and the checks below then fail instead of following a null pointer.
        auto *filters = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo"));
        auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(filters, nullptr);
        ASSERT_NE(name, nullptr);
        // Both are read before any control is touched, so they hold what the dialog offered by
        // itself.
        filterShown = filters->currentText();
        folderShown = dialog->directory().absolutePath();
        // Null, not empty, means "stay", which is what the default argument gives.
        if (!goTo.isNull())
            dialog->setDirectory(goTo);
        if (filter) {
            // findText() wants the whole entry, so this works only while the list shows the bare
            // filter names without their patterns.
            const int want = filters->findText(QString::fromUtf8(filter));
            ASSERT_GE(want, 0) << "no filter " << filter << " in the list";
            // As with the keyboard: each step is the user's choice.
            for (int step = 0; filters->currentIndex() != want && step < 10; ++step)
                QTest::keyClick(filters, filters->currentIndex() < want ? Qt::Key_Down : Qt::Key_Up);
        }
        if (typed.isNull()) {
            QTest::keyClick(name, Qt::Key_Escape);
            return;
        }
        // The dialog may open with the last name filled in; selecting it makes the typed text
        // replace it instead of adding to it.
        name->selectAll();
        QTest::keyClicks(name, typed);
        // Confirmed with the dialog's own accept button, as a user clicks it.
        auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
        ASSERT_NE(buttons, nullptr);
        // The button box holds Save or Open depending on the dialog's mode, and asking for the
        // other one gives null.
        QPushButton *accept = buttons->button(dialog->acceptMode() == QFileDialog::AcceptSave
                                                  ? QDialogButtonBox::Save
                                                  : QDialogButtonBox::Open);
        ASSERT_NE(accept, nullptr);
        QTest::mouseClick(accept, Qt::LeftButton);
    }
};

// A window on the toolkit's own dialogs.
class RealDialogsTest : public WindowTest {
protected:
    std::unique_ptr<TForm1> makeRealForm()
    {
        putFace();
        // With no dialog service passed, the window falls back on the toolkit's dialogs, which is
        // what these tests drive.
        return std::make_unique<TForm1>(TForm1::Services{folder.path(), nullptr, clock});
    }

    // Saves through the real dialog, picking `filter` and typing `typed`.
    FileDialogVisit save(TForm1 &form, const char *filter, const QString &typed,
                         const QString &goTo = QString())
    {
        FileDialogVisit visit;
        // Capturing by reference is sound because Button3Click() blocks until the dialog is
        // closed, so `visit` is filled in before save() returns.
        whenShown<QFileDialog>([&](QFileDialog *d) { visit.answer(d, filter, typed, goTo); });
        form.Button3Click();
        return visit;
    }
};

TEST_F(RealDialogsTest, ThePngFilterChosenInTheSaveDialogWritesAPngAndIsOfferedAgain)
{
    auto form = makeRealForm();
    const QString card = folder.filePath(QStringLiteral("card"));
    FileDialogVisit first = save(*form, "PNG 图片", QStringLiteral("card"), folder.path());
    expectNoReports();
    EXPECT_EQ(str(first.filterShown), "BMP 图片") << "BMP is offered at first";
    const QByteArray png = readAll(card + QStringLiteral(".png"));
    ASSERT_TRUE(png.startsWith("\x89PNG\r\n\x1a\n")) << "card.png is a PNG";
    QImage back;
    ASSERT_TRUE(back.loadFromData(png, "PNG"));
    EXPECT_EQ(testing_support::fromQImage(back), form->card());
    EXPECT_FALSE(QFile::exists(card)) << "nothing under the bare name";
    EXPECT_FALSE(QFile::exists(card + QStringLiteral(".bmp")));

    // The filter and the folder are offered again; a name that already ends
    // in ".png" is taken as it is.
    FileDialogVisit second = save(*form, nullptr, QStringLiteral("a.png"));
    EXPECT_EQ(str(second.filterShown), "PNG 图片") << "the PNG filter is selected again";
    EXPECT_EQ(str(second.folderShown), str(folder.path()));
    EXPECT_TRUE(readAll(folder.filePath(QStringLiteral("a.png"))).startsWith("\x89PNG"));
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("a.png.png"))));
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("a.png.bmp"))));

    // Back to BMP.
    FileDialogVisit third = save(*form, "BMP 图片", QStringLiteral("b"));
    EXPECT_EQ(str(third.filterShown), "PNG 图片");
    EXPECT_TRUE(readAll(folder.filePath(QStringLiteral("b.bmp"))).startsWith("BM"));
    FileDialogVisit fourth = save(*form, nullptr, QString());
    EXPECT_EQ(str(fourth.filterShown), "BMP 图片");
    expectNoReports();
}

TEST_F(RealDialogsTest, TheOpenDialogsFilterIsKeptAndItsFileBecomesTheAvatar)
{
    auto form = makeRealForm();
    const QString photo = folder.filePath(QStringLiteral("photo.png"));
    ASSERT_TRUE(avatarFixture().save(photo, "PNG"));

    FileDialogVisit first;
    whenShown<QFileDialog>([&](QFileDialog *d) { first.answer(d, "所有图片", QStringLiteral("photo.png")); });
    form->Button1Click();
    EXPECT_EQ(str(first.filterShown), "BMP 图片");
    EXPECT_EQ(str(first.folderShown), str(folder.path())) << "the program's folder at first";
    // Only the bare name was typed; the dialog completes it with the folder it stands in.
    EXPECT_EQ(str(form->Edit1->text()), str(photo));

    FileDialogVisit second;
    whenShown<QFileDialog>([&](QFileDialog *d) { second.answer(d, nullptr, QString()); });
    form->Button1Click();
    EXPECT_EQ(str(second.filterShown), "所有图片") << "the filter last used is selected again";
    EXPECT_EQ(str(form->Edit1->text()), str(photo)) << "cancel changes nothing";
    // Redrawing reads the file named in the text box, so no report means the PNG was accepted as
    // an avatar.
    form->Button2Click();
    expectNoReports();
}

// Confirming the font dialog as it opens keeps the card: the dialog starts
// at the face the default name stands for.
TEST_F(RealDialogsTest, TheFontDialogConfirmedUnchangedKeepsTheCard)
{
    auto form = makeRealForm();
    form->Edit6->setText(QString::fromLatin1(platform::kDefaultFace.data(),
                                             qsizetype(platform::kDefaultFace.size())));
    form->Button2Click();
    const platform::Picture before = form->card();

    QString shown;
    whenShown<QFontDialog>([&](QFontDialog *d) {
        shown = d->currentFont().family();
        auto *buttons = d->findChild<QDialogButtonBox *>();
        ASSERT_NE(buttons, nullptr);
        QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    form->Button4Click();
    EXPECT_EQ(str(shown), platform::fontFamiliesForFace(platform::kDefaultFace).front());
    EXPECT_EQ(str(form->Edit6->text()), str(shown));
    form->Button2Click();
    expectNoReports();
    std::string where;
    EXPECT_TRUE(sameCardButDate(form->card(), before, &where)) << "the card changed at " << where;
}

// The font dialog opens on the upright style of its face, its sample
// upright too, at first and after an upright face was chosen.
TEST_F(RealDialogsTest, TheFontDialogStartsUpright)
{
    auto form = makeRealForm();
    for (int use = 0; use < 2; ++use) {
        QString style;
        bool sampleItalic = true;
        QFont current;
        whenShown<QFontDialog>([&](QFontDialog *d) {
            current = d->currentFont();
            const auto lists = d->findChildren<QListView *>();
            // The second list is the styles'; its current entry is shown.
            ASSERT_GE(lists.size(), 2);
            style = lists[1]->currentIndex().data().toString();
            // The sample shows the font as it is chosen.
            for (QLineEdit *edit : d->findChildren<QLineEdit *>())
                if (edit->text() == QStringLiteral("AaBbYyZz"))
                    sampleItalic = edit->font().italic();
            auto *buttons = d->findChild<QDialogButtonBox *>();
            ASSERT_NE(buttons, nullptr);
            QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        form->Button4Click();
        SCOPED_TRACE("use " + std::to_string(use + 1) + ", family " + str(current.family()));
        EXPECT_FALSE(style.isEmpty());
        EXPECT_FALSE(style.contains("Oblique", Qt::CaseInsensitive) ||
                     style.contains("Italic", Qt::CaseInsensitive))
            << "style " << str(style);
        EXPECT_FALSE(current.italic()) << "style " << str(style);
        EXPECT_FALSE(sampleItalic) << "style " << str(style);
        if (current.family() == QStringLiteral("DejaVu Sans")) {
            EXPECT_EQ(str(style), "Book") << "the plain style, not a condensed or light one";
        }
        EXPECT_EQ(current.weight(), QFont::Normal) << "style " << str(style);
    }
    expectNoReports();
}

// ---------------------------------------------------------------------------
// What the window remembers between runs

TEST_F(WindowTest, TheDialogsFoldersAndTheSaveFilterOutliveTheWindow)
{
    const QString config = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    ASSERT_FALSE(config.isEmpty()) << "the tests keep their settings in a folder of their own";
    EXPECT_EQ(str(TForm1::settingsFile()), str(config + QStringLiteral("/vellora/vellora.conf")));

    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("cards")));
    ASSERT_TRUE(QDir(folder.path()).mkpath(QStringLiteral("faces")));
    const QString face = folder.filePath(QStringLiteral("faces/me.bmp"));
    platform::writeBmpFile(pathBytes(face), avatarPicture());
    {
        auto form = makeForm();
        dialogs->openAnswers = {platform::FileDialogAnswer(face, 1)};
        dialogs->saveAnswers = {platform::FileDialogAnswer(folder.filePath(QStringLiteral("cards/a")), 1)};
        form->Button1Click();
        form->Button3Click();
        expectNoReports();
    }
    EXPECT_TRUE(QFile::exists(TForm1::settingsFile()));

    auto form = makeForm();
    EXPECT_EQ(str(form->Edit1->text()), str(folder.path()) + "//Face.bmp") << "the fields start as ever";
    EXPECT_EQ(str(form->Edit3->text()), "QENTO");
    dialogs->openAnswers = {std::nullopt};
    dialogs->saveAnswers = {std::nullopt};
    form->Button1Click();
    form->Button3Click();
    ASSERT_EQ(dialogs->openRequests.size(), 2u);
    ASSERT_EQ(dialogs->saveRequests.size(), 2u);
    EXPECT_EQ(str(dialogs->openRequests[1].folder), str(folder.filePath(QStringLiteral("faces"))));
    EXPECT_EQ(str(dialogs->openRequests[1].fileName), "") << "names are not remembered, folders are";
    EXPECT_EQ(str(dialogs->saveRequests[1].folder), str(folder.filePath(QStringLiteral("cards"))));
    EXPECT_EQ(dialogs->saveRequests[1].filterIndex, 1) << "the PNG filter is selected again";

    // A remembered folder that has gone since is not offered.
    forgetSettings();
    QSettings(TForm1::settingsFile(), QSettings::NativeFormat)
        .setValue(QStringLiteral("OpenDialog/folder"), folder.filePath(QStringLiteral("gone")));
    auto third = makeForm();
    dialogs->openAnswers = {std::nullopt};
    third->Button1Click();
    EXPECT_EQ(str(dialogs->openRequests.back().folder), str(folder.path()));
}

} // namespace
