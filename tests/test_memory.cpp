// Room in memory given back after work that failed for want of it.

#include "codec/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// The process's resident memory now, in bytes.
std::size_t residentBytes()
{
    unsigned long size = 0;
    unsigned long resident = 0;
    if (std::FILE *file = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(file, "%lu %lu", &size, &resident) != 2)
            resident = 0;
        std::fclose(file);
    }
    return std::size_t(resident) * 4096;
}

// Blocks freed between blocks still in use stay with the allocator: free()
// gives back only the top of the heap. giveBackMemory() returns their pages.
TEST(GiveBackMemory, ReturnsFreedPagesBetweenBlocksInUse)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps memory of its own";
#endif
    constexpr std::size_t kBlock = 64 << 10; // below the allocator's mmap threshold
    constexpr std::size_t kBlocks = 2048;    // 128 MiB, half of it freed
    constexpr std::size_t kFreed = kBlock * kBlocks / 2;
    std::vector<void *> blocks;
    blocks.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
        void *block = std::malloc(kBlock);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5a, kBlock);
        blocks.push_back(block);
    }
    for (std::size_t i = 0; i < kBlocks; i += 2)
        std::free(std::exchange(blocks[i], nullptr));
    const std::size_t held = residentBytes();

    platform::giveBackMemory();
    const std::size_t after = residentBytes();
    for (void *block : blocks)
        std::free(block);
    EXPECT_GE(held - std::min(held, after), kFreed * 3 / 4)
        << "resident " << (held >> 20) << " MiB before, " << (after >> 20) << " MiB after";
}

} // namespace
