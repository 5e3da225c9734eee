// Test entry point for widget tests: the program's own application object
// (a QApplication whose event delivery reports exceptions), on the offscreen
// platform unless told otherwise, with a settings folder of the run's own
// (XDG_CONFIG_HOME), so that what the window remembers between runs is
// neither read from nor written to the user's settings.
#include "desktop/application.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QTemporaryDir config;
    if (!config.isValid())
        return 1;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    testing::InitGoogleTest(&argc, argv);
    platform::Application app(argc, argv);
    return RUN_ALL_TESTS();
}
