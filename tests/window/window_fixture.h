#pragma once

// What the window's tests share: texts of Qt values for failure messages,
// dialogs answered by the test, an avatar fixture, file helpers, and a
// fixture that makes windows over a folder of their own with error reports
// recorded instead of shown.

#include "window/Unit1.h"
#include "codec/bmp.h"
#include "codec/picture.h"
#include "desktop/application.h"
#include "desktop/dialogs.h"
#include "qt_picture.h"

#include "graphics/datetime.h"
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace platform {

// Pictures and sizes in failure messages.
inline void PrintTo(const Picture &picture, std::ostream *out)
{
    *out << picture.width() << " x " << picture.height() << " picture";
}
inline void PrintTo(const Size &size, std::ostream *out) { *out << size.width << " x " << size.height; }

} // namespace platform

namespace window_test {

inline std::string str(const QString &s) { return s.toStdString(); }
inline std::string str(const QRect &r)
{
    return QStringLiteral("(%1, %2) %3 x %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}
inline std::string str(const QPoint &p) { return QStringLiteral("(%1, %2)").arg(p.x()).arg(p.y()).toStdString(); }

// A path as the file system holds it, for the codec's calls.
inline std::string pathBytes(const QString &path) { return QFile::encodeName(path).toStdString(); }

// Answers the window's dialogs from queues the test fills and records what
// each dialog was asked to show. An unexpected dialog fails the test and is
// cancelled.
class FakeDialogs : public platform::Dialogs {
public:
    std::deque<std::optional<platform::FileDialogAnswer>> openAnswers;
    std::deque<std::optional<platform::FileDialogAnswer>> saveAnswers;
    std::deque<std::optional<QFont>> fontAnswers;
    std::deque<bool> confirmAnswers;

    std::vector<platform::FileDialogRequest> openRequests;
    std::vector<platform::FileDialogRequest> saveRequests;
    std::vector<QFont> fontRequests;
    std::vector<QString> questions;

    std::optional<platform::FileDialogAnswer> openFileName(QWidget *,
                                                           const platform::FileDialogRequest &request) override;
    std::optional<platform::FileDialogAnswer> saveFileName(QWidget *,
                                                           const platform::FileDialogRequest &request) override;
    std::optional<QFont> font(QWidget *, const QFont &current) override;
    bool confirm(QWidget *, const QString &question) override;
};

struct Report {
    QString caption;
    QString text;
};

// A small avatar with distinct quadrants, so that a card drawn with it
// differs from one drawn with any other picture.
inline platform::Picture avatarPicture()
{
    platform::Picture picture(20, 20, platform::rgbOf(200, 30, 30));
    for (int y = 0; y < 10; ++y)
        for (int x = 10; x < 20; ++x)
            picture.setPixel(x, y, platform::rgbOf(30, 200, 30));
    return picture;
}
// The same as the toolkit's image, for the preview control and Qt's writers.
inline QImage avatarFixture() { return testing_support::toQImage(avatarPicture()); }

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << str(path);
    file.write(bytes);
}

// The card's date line is drawn from the clock; cards drawn a moment apart
// are compared everywhere but there (rows 38 to 56, from x 57 on).
inline bool sameCardButDate(const platform::Picture &have, const platform::Picture &want,
                            std::string *where)
{
    if (have.size() != want.size()) {
        *where = "size " + std::to_string(have.width()) + " x " + std::to_string(have.height()) +
                 ", want " + std::to_string(want.width()) + " x " + std::to_string(want.height());
        return false;
    }
    for (int y = 0; y < have.height(); ++y) {
        for (int x = 0; x < have.width(); ++x) {
            if (y >= 38 && y < 57 && x >= 57)
                continue;
            if (have.pixel(x, y) != want.pixel(x, y)) {
                *where = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
                return false;
            }
        }
    }
    return true;
}

class WindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        platform::setApplicationTitle(QStringLiteral("Vellora"));
        previousSink = platform::setErrorSink([this](const QString &caption, const QString &text) {
            reports.push_back({caption, text});
        });
        // Each test starts as a first run: nothing remembered.
        forgetSettings();
    }

    static void forgetSettings()
    {
        QSettings settings(TForm1::settingsFile(), QSettings::NativeFormat);
        settings.clear();
        settings.sync();
    }

    void TearDown() override { platform::setErrorSink(std::move(previousSink)); }

    void putFace() { platform::writeBmpFile(pathBytes(facePath()), avatarPicture()); }
    QString facePath() const { return folder.path() + QStringLiteral("/Face.bmp"); }

    // A window over `folder`, which holds "Face.bmp" when `withFace`.
    std::unique_ptr<TForm1> makeForm(bool withFace = true)
    {
        if (withFace)
            putFace();
        return std::make_unique<TForm1>(TForm1::Services{folder.path(), dialogs, clock});
    }

    std::string reportList() const
    {
        std::string list;
        for (const Report &r : reports)
            list += "[" + str(r.caption) + "] " + str(r.text) + "\n";
        return list.empty() ? "(none)" : list;
    }

    void expectNoReports() { EXPECT_TRUE(reports.empty()) << "have reports:\n" << reportList(); }

    void expectOneReport(const QString &text)
    {
        ASSERT_EQ(reports.size(), 1u) << "have reports:\n" << reportList() << "want: " << str(text);
        EXPECT_EQ(str(reports[0].caption), "Vellora");
        EXPECT_EQ(str(reports[0].text), str(text));
        reports.clear();
    }

    QTemporaryDir folder;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    // The time every draw shows, unless a test sets another clock.
    platform::LocalTime shownTime{2024, 5, 3, 9, 5, 7};
    std::function<platform::LocalTime()> clock = [this] { return shownTime; };
    std::vector<Report> reports;
    platform::ErrorSink previousSink;
};

} // namespace window_test
