#pragma once

// SHA-256 (FIPS 180-4), fed in pieces: what identifies a posted avatar's
// content and a card's ETag. Nettle's.

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Sha256 {
public:
    Sha256();
    void add(std::string_view bytes);
    // The digest of everything added; the hash starts again afterwards.
    std::array<std::uint8_t, 32> digest();
    // The digest's first `size` bytes (at most 32) in lower-case hex.
    std::string hexDigest(std::size_t size = 32);

private:
    sha256_ctx context_;
};
