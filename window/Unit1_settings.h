#pragma once

// What the window remembers between runs, shared by the two files of TForm1:
// Unit1.cpp (layout, settings, drawing) and Unit1_commands.cpp (the file,
// font and clipboard commands and the preview's dragging).

#include <QSettings>
#include <QString>

#include <memory>

namespace {

// The save dialog's filters, by place.
constexpr qsizetype kSaveAsBmp = 0;
constexpr qsizetype kSaveAsPng = 1;

// What the window remembers between runs, by key of its settings file.
const QString kOpenFolderKey = QStringLiteral("OpenDialog/folder");
const QString kSaveFolderKey = QStringLiteral("SaveDialog/folder");
const QString kSaveFilterKey = QStringLiteral("SaveDialog/filter");

// A QSettings cannot be moved; each use makes its own.
inline std::unique_ptr<QSettings> windowSettings()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("vellora"), QStringLiteral("vellora"));
}

} // namespace
