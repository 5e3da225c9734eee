#pragma once

// The card every start begins with: the window's fields are filled with
// these, and the command-line renderer uses them for options not given.

#include "engine/DrawPicMessage.h"

#include <string>
#include <utility>

namespace CardDefaults {

inline constexpr char kWidth[] = "400";
inline constexpr char kHeight[] = "300";
inline constexpr char kNickName[] = "QENTO";
inline constexpr char kSignature[] = "人生总是起起伏伏，曲曲折折，但是未来终究是好的！";
inline constexpr char kFontName[] = "宋体";
// The body text's two lines, each ending in CR LF as the window's text box
// gives them.
inline constexpr char kContentLine1[] = "欢迎大家访问我的博客";
inline constexpr char kContentLine2[] = "https://blog.example.com/qento";
inline constexpr char kContent[] = "欢迎大家访问我的博客\r\nhttps://blog.example.com/qento\r\n";
inline constexpr char kAvatarFileName[] = "Face.bmp";
inline constexpr bool kAutoFit = true;
inline constexpr int kWidthPixels = 400;
inline constexpr int kHeightPixels = 300;

// The default card's description with the avatar file `headFile`.
inline TPicMSG message(std::string headFile)
{
    TPicMSG msg;
    msg.HeadFile = std::move(headFile);
    msg.ImageHeight = kHeightPixels;
    msg.ImageWidth = kWidthPixels;
    msg.NickName = kNickName;
    msg.Signature = kSignature;
    msg.Content = kContent;
    msg.FontName = kFontName;
    return msg;
}

} // namespace CardDefaults
