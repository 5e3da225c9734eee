/*
 * Joins the whole usage text into one string from fixed literals and a few values fetched on each
 * call: the readable picture formats, and the default width, height, nickname and font face.
 * cardHelpText() calls avatarHelp() in the middle of its expression; that entry alone is wrapped
 * by code, since its length follows the list of formats, while the literals are broken by hand.
 * Nothing is kept between calls and nothing is printed here. Other defaults and limits are spelled
 * out in the text, so changing one elsewhere means changing it here too.
 */
#include "cli/card_options.h"

// vellora-card's --help text.

#include "engine/CardDefaults.h"
#include "codec/picture_reader.h"


#include <algorithm>
#include <cstddef>
#include <string>

// The --avatar line: every format the picture reader takes, wrapped
// under the option's text.
static std::string avatarHelp()
{
    // No space at the end: the loop puts one before each word, the first included.
    std::string out = "  --avatar FILE      avatar picture:";
    // Taken from the string itself, so rewording the start keeps the wrapping right. It is 36
    // here, which leaves room for a first word of up to 40 characters on this line.
    std::size_t column = out.size();
    // The format names and the fixed ending are joined before they are split, so both wrap as one
    // run of words. The ending starts with ";" and no space, which makes the semicolon part of the
    // last name's word; it can therefore never be wrapped to the start of a line on its own.
    const std::string words = platform::readablePictureNames() +
                              "; \"-\" reads it from standard input (default: "
                              "Face.bmp in the program's folder)";
    std::size_t at = 0;
    while (at < words.size()) {
        // The last word has no space after it: find() then gives npos, and min() turns that into
        // the length of the text, so that end - at is the word's true length.
        const std::size_t end = std::min(words.find(' ', at), words.size());
        const std::string word = words.substr(at, end - at);
        // The 1 is the space written before the word. At column 70 a word of 6 characters ends at
        // 77 and stays, while one of 7 would end at 78 and moves down. The line is broken at most
        // once for a word, so one too long for a whole line (over 56 characters) runs past the
        // edge instead of looping. Sizes are in bytes, so a non-ASCII name would count as wider
        // than it looks.
        if (column + 1 + word.size() > 77) {
            // Twenty spaces, and the space before the word makes 21, the column where the other
            // options' descriptions begin. The number set on the next line has to match the spaces
            // here, or later breaks fall in the wrong place.
            out += "\n                    ";
            column = 20;
        }
        out += " " + word;
        // Counts the same space and word as the test above, so column stays the length of the
        // current line without its newline.
        column += 1 + word.size();
        // Steps over the space. After the last word this is one past the length, which ends the
        // loop; two spaces in a row would give an empty word and so keep both spaces.
        at = end + 1;
    }
    // The loop leaves the last line open, and the --width entry that follows in cardHelpText()
    // brings no newline of its own.
    return out + "\n";
}

// The order of the pieces is the order on the screen: usage, card options, batch runs, serving
// over HTTP, exit status. The text ends in a newline. Literal lines are not wrapped at run time,
// so an inserted default can push its line out: around the nickname the fixed characters take 65
// columns, which leaves 12 for the name before the line passes the 77 that avatarHelp() keeps to.
std::string cardHelpText()
{
    // The first literal is made a std::string because two plain literals cannot be added with +;
    // from there each + appends to a string. Neighbouring literals without a + are joined by the
    // compiler, so a + is needed only around avatarHelp() and the CardDefaults values. To put
    // another value into the middle of a literal, close the literal, add the value with a + on
    // both sides and open the next one. The value has to be text, since a number cannot be added
    // to a std::string this way.
    return std::string(
               "Usage: vellora-card [options] OUTPUT\n"
               "   or: vellora-card [options] --batch FILE [-j N] [--report LOG]\n"
               "   or: vellora-card [options] --serve [ADDRESS:]PORT [-j N] [--avatars DIR]\n"
               "\n"
               "Draws a signature card without a window, with the same engine as the\n"
               "Vellora window, and writes it to OUTPUT: a PNG file when OUTPUT ends in\n"
               "\".png\" (in any case), otherwise a 32-bit BMP file at exactly that path;\n"
               "\"-\" writes it to standard output (not to a terminal). An existing file\n"
               "is replaced only once the new one is complete; a link is followed, and a\n"
               "device or pipe is written into.\n"
               "\n"
               "Options (\"--name VALUE\" or \"--name=VALUE\"; a later one wins):\n")
           + avatarHelp() + "  --width TEXT       card width in pixels, used with --no-fit (default "
           + CardDefaults::kWidth + ")\n"
           + "  --height TEXT      card height in pixels, used with --no-fit (default "
           + CardDefaults::kHeight + ")\n"
           + "                     Both are always converted, the height first, as the\n"
             "                     window converts its fields: leading spaces, an optional\n"
             "                     sign, decimal digits or hexadecimal after \"$\", \"x\", \"X\",\n"
             "                     \"0x\" or \"0X\"; 32-bit range; nothing after the number.\n"
             "  --fit              size the card to its texts (the default)\n"
             "  --no-fit           use --width and --height; texts that do not fit are cut\n"
             "  --nick TEXT        nickname, the first header line (default \""
           + CardDefaults::kNickName + "\")\n"
           + "  --signature TEXT   signature, the second header line\n"
             "  --text TEXT        body text; line breaks (LF, CR or CR LF) end lines\n"
             "  --text-file FILE   body text from a UTF-8 file, \"-\" for standard input\n"
             "  --font FACE        font face of every text (default \""
           + CardDefaults::kFontName + "\")\n"
           + "                     A face that is not installed is drawn in the one\n"
             "                     fontconfig chooses for it, with a warning naming both.\n"
             "  --list-fonts       print the font faces installed, one a line, and exit\n"
             "  --font-file FILE   draw every text in the face of font file FILE, or of its\n"
             "                     N-th face (from 0) for FILE#N, in place of --font's; a\n"
             "                     file that is not a font fails the card\n"
             "  --time \"YYYY-MM-DD HH:MM:SS\"\n"
             "                     local date and time shown on the card (default: now)\n"
             "  --format FORMAT    \"bmp\" or \"png\", whatever OUTPUT's name (default: by\n"
             "                     the name; BMP for standard output)\n"
             "  --scale N          draw the card N times its size, for screens of N pixels\n"
             "                     a pixel: 1 to 4 (default 1); its texts break as at 1\n"
             "  -h, --help         show this help and exit\n"
             "  --version          show the version and exit\n"
             "  --                 end of options; the next argument is OUTPUT\n"
             "\n"
             "An empty card (--no-fit with a width or height of 0) is refused.\n"
             "\n"
             "Many cards in one run:\n"
             "  --batch FILE       one card for each line (or CSV row) of FILE (\"-\":\n"
             "                     standard input)\n"
             "  -j, --jobs N       draw N cards at a time (default: one per processor but\n"
             "                     one, from four processors on)\n"
             "  --report LOG       write to LOG one JSON object a line for each card line\n"
             "  --batch-format csv|jsonl\n"
             "                     how FILE holds its cards (default: CSV when its name\n"
             "                     ends in \".csv\", otherwise JSON Lines)\n"
             "\n"
             "Each line of a batch is a JSON object whose keys are the long options\n"
             "without their dashes: avatar, width, height, fit, nick, signature, text,\n"
             "text-file, font, font-file, time, format, scale and output. \"output\" is\n"
             "needed; the others default to the options on the command line. Values are\n"
             "JSON strings; a number stands for its decimal text (\"width\": 400 is\n"
             "--width 400) and \"fit\" is true or false. Relative file names are taken from\n"
             "FILE's folder (from the current folder for \"-\"). Blank lines are\n"
             "skipped; a later key of the same name wins. For example:\n"
             "  {\"nick\": \"Mei\", \"avatar\": \"faces/mei.bmp\", \"output\": \"cards/mei.png\"}\n"
             "A card is written exactly as the same options on their own would write\n"
             "it; cards without a time show the time the run started. A line that gives\n"
             "no card (not a JSON object, an unknown key, a bad value, an avatar that\n"
             "cannot be read, an output that cannot be written or that an earlier line\n"
             "names) is reported as \"line N: reason\" and the others go on; reports come\n"
             "in the order of the lines, then \"N cards written, M failed\". On a\n"
             "terminal a progress bar shows. Ctrl+C stops the run: the cards being\n"
             "drawn are finished, no others are started; a second Ctrl+C ends at once,\n"
             "and a card it cuts short keeps the file that was there before.\n"
             "A CSV batch, as spreadsheets write it, has a first row of keys (the same\n"
             "keys) and a card on each row after it: fields separated by commas, quoted\n"
             "(\"...\", a quote inside written twice) where they hold commas, quotes or\n"
             "line breaks; lines may end in CR LF and the file may begin with a byte\n"
             "order mark. An empty field leaves its key to the command line; \"fit\" is\n"
             "true or false in any case. A row is counted by the line it begins on.\n"
             "No card replaces a file the batch reads: an output that is FILE, LOG, or\n"
             "the avatar or text file of any line (under any name or link) is refused\n"
             "before anything is written; from \"-\", a line may not read what an\n"
             "earlier line writes.\n"
             "With --report, LOG gets a line for every line that is not blank, in their\n"
             "order: {\"line\": N, \"output\": \"cards/mei.png\", \"status\": \"written\",\n"
             "\"start\": SECONDS, \"seconds\": SECONDS}, with \"status\": \"failed\" and\n"
             "\"error\": \"reason\" for a card not written (\"output\" is null when the\n"
             "line names none); start is in seconds since 1970, seconds is how long the\n"
             "card took.\n"
             "\n"
             "Cards by URL:\n"
             "  --serve [ADDRESS:]PORT\n"
             "                     serve cards over HTTP on PORT of ADDRESS (default\n"
             "                     127.0.0.1; \"[::1]:PORT\" for IPv6) until SIGTERM or\n"
             "                     SIGINT; -j N draws N cards at a time (default: one per\n"
             "                     processor)\n"
             "  --avatars DIR      the one folder avatar=NAME may read from: a plain name\n"
             "                     in it, no link leading out (default: no such avatars)\n"
             "  --fonts DIR        the one folder font-file=NAME (or NAME#N) may read from,\n"
             "                     as --avatars (default: no font files)\n"
             "  --max-pixels N     largest card drawn, width x height once scaled\n"
             "                     (default 4194304)\n"
             "  --max-body BYTES   largest avatar picture a POST carries (default 8388608)\n"
             "  --max-connections N  connections open at once (default 4096)\n"
             "  --max-queue N      cards waiting to be drawn; more get 503 (default 1024)\n"
             "  --timeout SECONDS  drop a client whose request (head and body) takes\n"
             "                     longer to come, or that is silent this long (default 10)\n"
             "  --min-body-rate BYTES  drop a body coming slower than BYTES a second\n"
             "                     (default 4096; 0: no such limit)\n"
             "  --max-body-memory BYTES  what all bodies being received may hold; more\n"
             "                     get 503 before they are read (default 268435456)\n"
             "  --cors ORIGIN      let pages of ORIGIN (or \"*\") read the answers\n"
             "  --trust-proxy ADDRESS[,ADDRESS...]  log the X-Forwarded-For client of\n"
             "                     requests that come through these proxies\n"
             "\n"
             "GET /card.png or /card.bmp draws a card whose options are the query's\n"
             "parameters, the batch keys avatar, width, height, fit (true or false),\n"
             "nick, signature, text, font, time and scale, over the command line's\n"
             "options, for example /card.png?nick=Mei&scale=2; POST /card.png (or\n"
             "/card.bmp) carries the avatar picture as its body. Without \"time\" a card\n"
             "shows the time of the request. Every card has an ETag; a refused request\n"
             "gets its reason as one line of text: 400 for a bad or unknown parameter,\n"
             "413 for a body over --max-body, 422 for a card over --max-pixels or an\n"
             "avatar picture larger than the server reads, 503 when memory runs out,\n"
             "--max-queue cards are waiting or a body would pass --max-body-memory.\n"
             "GET / is a card maker page with a live preview. GET /healthz\n"
             "answers \"ok\", GET /metrics gives the server's figures in Prometheus's\n"
             "text format. Each request is logged as one line on standard error.\n"
             "SIGTERM stops accepting, lets running requests finish and exits with\n"
             "status 0.\n"
             "\n"
             "Exit status: 0 when the card is written (with --batch: every card); 1 when\n"
             "it cannot be drawn or written (the reason on standard error, nothing\n"
             "written; with --batch: any card); 130 or 143 for a batch stopped by SIGINT\n"
             "or SIGTERM; 2 for a command line that cannot be understood.\n";
}
