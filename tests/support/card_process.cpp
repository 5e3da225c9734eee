/*
 * Launches the card program in a controlled environment: runCard builds on startCard, then feeds
 * the input, waits for the end and collects the status and both outputs.
 */
#include "card_process.h"

#include <gtest/gtest.h>

bool startCard(QProcess &process, const QString &folder, const QStringList &args,
               const QProcessEnvironment &extra)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("TZ", "UTC");
    // Applied last, so a caller's value replaces one set above, such as TZ.
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral(VELLORA_CARD_EXE), args);
    if (!process.waitForStarted()) {
        ADD_FAILURE() << "cannot start " << VELLORA_CARD_EXE;
        return false;
    }
    return true;
}

CardRun runCard(const QString &folder, const QStringList &args, const QByteArray &input,
                const QProcessEnvironment &extra)
{
    QProcess process;
    if (!startCard(process, folder, args, extra))
        return {};
    process.write(input);
    // The pipe closes once the queued input is written; a program reading to end of input would
    // otherwise wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        ADD_FAILURE() << "vellora-card did not finish: " << args.join(' ').toStdString();
        process.kill();
        process.waitForFinished();
        return {};
    }
    CardRun result;
    // The exit code is valid only after a normal exit; a crash gives -1, like a failed start.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}
