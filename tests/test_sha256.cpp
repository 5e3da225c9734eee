// The server's SHA-256 against the standard's own examples and against
// Qt's, for messages of every length around the block boundaries, fed
// whole and in pieces of any size.

#include "server/sha256.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Feeds messages to the hash and compares its hexadecimal digest with a known one. This helper
// adds a message whole; the piecewise test calls add as often as it needs before asking for the
// digest. A fresh hash object is used for each digest, so nothing carries over between messages.
std::string sha256(const std::string &message)
{
    Sha256 hash;
    hash.add(message);
    return hash.hexDigest();
}

TEST(Sha256, GivesTheStandardsDigests)
{
    struct Case {
        std::string message;
        const char *digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sha256(c.message), c.digest) << c.message.size() << " bytes";
    Sha256 shortened;
    shortened.add("abc");
    // The argument counts digest bytes, not digits: 16 bytes give the first 32 hexadecimal digits.
    EXPECT_EQ(shortened.hexDigest(16), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(Sha256, AgreesWithQtsForAnyLengthInAnyPieces)
{
    // The fixed seed makes a failing length repeat with the same bytes and pieces.
    std::mt19937 random(27);
    for (std::size_t length = 0; length < 300; ++length) {
        std::string message(length, '\0');
        for (char &c : message)
            c = char(random());
        const QByteArray want =
            QCryptographicHash::hash(QByteArray(message.data(), qsizetype(length)),
                                     QCryptographicHash::Sha256)
                .toHex();
        Sha256 pieces;
        for (std::size_t at = 0; at < length;) {
            // A piece is 0 to 69 bytes, so it may be empty, or longer than a 64-byte block. An
            // empty one leaves `at` where it was and the loop draws again.
            const std::size_t piece = std::min<std::size_t>(length - at, random() % 70);
            pieces.add(std::string_view(message).substr(at, piece));
            at += piece;
        }
        EXPECT_EQ(pieces.hexDigest(), want.toStdString()) << length << " bytes";
        EXPECT_EQ(sha256(message), want.toStdString()) << length << " bytes";
    }
}

} // namespace
