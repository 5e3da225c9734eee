#pragma once

// Room in memory for work handed to the toolkit. Where our own code
// allocates, a failure is seen and reported; the toolkit's text engine and
// painter do not all check theirs and may crash instead. So before work is
// handed to them, the room it may take is asked for first, and a refusal
// becomes our own error.

#include <cstddef>

namespace platform {

// Room that one piece of toolkit work (laying out or drawing a bounded piece
// of text, opening a painter, encoding a picture a few rows at a time) is
// given: well above what such a piece takes, fonts loaded on first use
// included.
inline constexpr std::size_t kToolkitHeadroom = std::size_t{32} << 20;

// Room a program drawing cards asks for before it starts: the libraries'
// initialisers, the toolkit's platform plugin and fontconfig's
// configuration end the program rather than fail when an allocation of
// theirs is refused. They take about 1 MiB beyond what the loaded program
// maps; the first card's fonts, loaded on the first text, take far more,
// and a card is given kToolkitHeadroom anyway, so that much is asked for.
inline constexpr std::size_t kStartupHeadroom = std::size_t{32} << 20;

// Whether this process's memory is limited: an address-space limit, or a
// system that keeps strict accounts of committed memory
// (vm.overcommit_memory 2). Only then can an allocation of ours be refused.
bool memoryIsLimited();

// The pieces requireHeadroom() asks for the room in, beyond its largest
// block: the toolkit's own allocations are far smaller.
inline constexpr std::size_t kHeadroomPiece = std::size_t{16} << 20;

// Throws platform::Error "Out of system resources" unless `bytes` more bytes
// of memory (address space and commit charge) can be had now: one block of
// `largestBlock` bytes (such as a picture's pixels) and the rest in pieces
// of kHeadroomPiece. Nothing stays allocated; the test maps and unmaps the
// bytes without touching them, so it costs no page of memory.
void requireHeadroom(std::size_t bytes = kToolkitHeadroom, std::size_t largestBlock = 0);

} // namespace platform

namespace platform {

// Returns the allocator's free memory to the system (every arena's free
// pages), after work that failed for want of room, so that what follows
// starts with the room it would have had.
void giveBackMemory();

} // namespace platform
