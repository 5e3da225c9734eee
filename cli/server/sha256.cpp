/*
 * Runs bytes through one Nettle context and reads the result raw or as hex; either read restarts
 * the context, so a second read with nothing added gives the hash of empty input.
 */
#include "server/sha256.h"

#include <algorithm>

static_assert(SHA256_DIGEST_SIZE == 32);

Sha256::Sha256() { sha256_init(&context_); }

void Sha256::add(std::string_view bytes)
{
    sha256_update(&context_, bytes.size(), reinterpret_cast<const std::uint8_t *>(bytes.data()));
}

std::array<std::uint8_t, 32> Sha256::digest()
{
    std::array<std::uint8_t, 32> out{};
    sha256_digest(&context_, out.size(), out.data());
    return out;
}

std::string Sha256::hexDigest(std::size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::array<std::uint8_t, 32> bytes = digest();
    std::string text;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, bytes.size()); ++i) {
        // High half first: 0x3f gives "3", then "f".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}
