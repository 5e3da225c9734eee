#pragma once

// vellora-card run as a process by the tests: from a folder of the test's,
// without a display (and with a toolkit platform named that would need one,
// which the program must not care about); the time zone is UTC. The program is VELLORA_CARD_EXE, defined by the test's target.

#include "codec/bmp.h"
#include "qt_picture.h"

#include <QByteArray>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

struct CardRun {
    int exitCode = -1;  // -1 when the program did not end normally
    QByteArray out;
    QByteArray err;
};

// Starts vellora-card with `args` in `folder`, `extra` set in its
// environment besides the rest. Returns false, having added a test failure,
// when it cannot be started.
bool startCard(QProcess &process, const QString &folder, const QStringList &args,
               const QProcessEnvironment &extra = {});

// Runs vellora-card to its end with `input` on standard input. A run that
// takes longer than two minutes is killed and adds a test failure.
CardRun runCard(const QString &folder, const QStringList &args, const QByteArray &input = {},
                const QProcessEnvironment &extra = {});

// The BMP file the program's writer makes of `image`, and the picture its
// reader gives of a card's BMP bytes, as Qt images.
inline QByteArray bmpBytes(const QImage &image)
{
    return QByteArray::fromStdString(platform::encodeBmp(testing_support::fromQImage(image)));
}
inline QImage bmpImage(const QByteArray &bytes)
{
    return testing_support::toQImage(
        platform::decodeBmp(std::string_view(bytes.constData(), std::size_t(bytes.size()))));
}
