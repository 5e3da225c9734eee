#pragma once

// What a card request asks for: the query parameters of GET /card.png and
// /card.bmp turned into card options. Kept apart from the server so that
// tests and the fuzz target drive the very code the server runs.

#include "cli/card_options.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A request that cannot be answered with a card: the HTTP status and a
// one-line reason for the client.
class RequestError : public std::runtime_error {
public:
    RequestError(int status, const std::string &reason) : std::runtime_error(reason), status_(status)
    {
    }
    int status() const noexcept { return status_; }

private:
    int status_;
};

// One query parameter as it came, still percent-encoded: "nick=Mei" gives
// the key "nick" and the value "Mei", "fit" alone gives no value.
struct QueryParameter {
    std::string_view key;
    std::optional<std::string_view> value;
};

// Splits a raw query ("a=1&b=2", without the "?") at "&" and at each
// parameter's first "=", as the server's HTTP library does; empty pieces
// between two "&" are skipped.
std::vector<QueryParameter> splitQuery(std::string_view query);

// The bytes `raw` stands for in a URL's query: "%HH" (either case) is that
// byte and "+" a space. None for a "%" not followed by two hexadecimal
// digits.
std::optional<std::string> percentDecode(std::string_view raw);

// A card request's options.
struct CardQuery {
    // The command line's options with the parameters over them; `avatar`
    // is the command line's.
    CardOptions options;
    // avatar=NAME: a plain name in the server's avatars folder.
    std::optional<std::string> avatarName;
    // font-file=NAME or NAME#N: a plain name in the server's fonts folder,
    // and the face of a collection.
    std::optional<std::string> fontFileName;
};

// The keys a card request takes: the batch keys without those that name a
// file on the server or an output (text-file, output, format: the path
// gives the format).
bool isCardQueryKey(std::string_view key);

// The card `parameters` ask for over `defaults`, each key checked and each
// value decoded and validated as a batch line's (a later key wins). Throws
// RequestError 400 for an unknown key, a malformed escape, a value that is
// not UTF-8 or holds a NUL character, a key without its value (but "fit"
// alone is "fit=true"), a fit other than "true" or "false", a value a batch
// line would refuse (a bad time or scale), and an avatar name that is not
// a plain name: ".", "..", or holding a "/" (a font-file's name likewise,
// before its "#N"). An empty time, avatar or font-file is
// taken as not given (a form's empty field): the time of the request, the
// default avatar.
CardQuery parseCardQuery(const std::vector<QueryParameter> &parameters,
                         const CardOptions &defaults);
