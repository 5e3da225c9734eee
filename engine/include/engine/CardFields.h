#pragma once

// The one rule from a card's texts to its description, shared by the
// window's draw command, the single-card command and every batch line, so
// that the same texts give the same card wherever they are typed.

#include "engine/DrawPicMessage.h"

#include <string>
#include <string_view>

// Where a card's body text came from, which decides its line-break rule.
enum class ContentSource {
    Typed, // a text field or an option (see typedContent)
    File,  // a file or a pipe (see fileContent)
};

// A card's fields as the user gives them: every text UTF-8, the sizes as
// typed, the avatar file's name as bytes.
struct CardFields {
    std::string headFile;
    std::string width;
    std::string height;
    std::string nickName;
    std::string signature;
    std::string content;   // the body as typed or as read, by contentSource
    std::string fontName;
    ContentSource contentSource = ContentSource::Typed;
};

// The body text as the card engine takes it, from text typed into a field
// or given as an option: LF and CR LF end a line and become CR LF; a lone CR
// (which only pasting can bring) is kept as it is, and ends a line on the
// card too. Other bytes pass unchanged.
std::string typedContent(std::string_view typed);

// The body text read from a file or a pipe: a UTF-8 byte-order mark at the
// very start is dropped (editors write one; it is no part of the text),
// then the lines are joined as typedContent does.
std::string fileContent(std::string_view bytes);

// The card description of `fields`: the height converted before the width,
// both always, so that a bad height is the error reported even when the card
// fits its texts; the body's lines are joined by the rule of its source.
// Throws platform::Error for a size text that is not an integer (see
// platform::strToInt).
TPicMSG describeCard(const CardFields &fields);
