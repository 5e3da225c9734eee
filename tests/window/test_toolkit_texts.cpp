// The toolkit's own texts on boxes and dialogs are Chinese.

#include "window_fixture.h"

#include "desktop/application.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using namespace window_test;

TEST(ToolkitTexts, BoxesAndDialogsSpeakChinese)
{
    platform::useChineseToolkitTexts();
    // The texts Qt puts on the standard buttons of the error box and the
    // replace question, and on the font dialog.
    EXPECT_EQ(str(QCoreApplication::translate("QPlatformTheme", "OK")), "确定");
    EXPECT_EQ(str(QCoreApplication::translate("QPlatformTheme", "Cancel")), "取消");
    EXPECT_EQ(str(QCoreApplication::translate("QFontDialog", "Select Font")), "选择字体");
}

} // namespace
