#pragma once

// SHA-256 (FIPS 180-4), fed in pieces: what identifies a posted avatar's
// content and a card's ETag. Our own, so that the program maps no hashing
// library at start for the one mode that hashes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class Sha256 {
public:
    Sha256();
    void add(std::string_view bytes);
    // The digest of everything added; the hash is spent afterwards.
    std::array<std::uint8_t, 32> digest();
    // The digest's first `size` bytes (at most 32) in lower-case hex.
    std::string hexDigest(std::size_t size = 32);

private:
    void block(const std::uint8_t *data);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pendingSize_ = 0;
    std::uint64_t length_ = 0;  // bytes added
};
