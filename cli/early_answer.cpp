/*
 * Compares whole arguments in order, without parsing, so a value spelled "--help" after "--text"
 * also gives Help.
 */
#include "cli/early_answer.h"

EarlyAnswer earlyAnswer(const std::vector<std::string> &args)
{
    for (const std::string &arg : args) {
        // With "-- --version" the loop ends here and gives None.
        if (arg == "--")
            break;
        if (arg == "--help" || arg == "-h")
            return EarlyAnswer::Help;
        if (arg == "--version")
            return EarlyAnswer::Version;
        if (arg == "--list-fonts")
            return EarlyAnswer::ListFonts;
    }
    return EarlyAnswer::None;
}
