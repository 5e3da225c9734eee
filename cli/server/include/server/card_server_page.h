#pragma once

// The card maker at "/": a form of every card key with a live preview, the
// keys and the server's limits described, in Chinese with English beside.
// It works without script (the form's buttons ask for the card itself);
// with script the preview follows each change and the link can be copied.

#include "cli/card_options.h"

#include <cstdint>
#include <string>

struct PageSettings {
    const CardOptions &defaults;  // the server's: the fields' first values
    bool avatars = false;         // whether avatar=NAME is taken
    bool fonts = false;           // whether font-file=NAME is taken
    std::uint64_t maxPixels = 0;
    std::uint64_t maxBody = 0;
};

std::string cardMakerPage(const PageSettings &settings);
