#pragma once

// Room in memory for work handed to the toolkit. Where our own code
// allocates, a failure is seen and reported; the toolkit's text engine and
// painter do not all check theirs and may crash instead. So before work is
// handed to them, the room it may take is asked for first, and a refusal
// becomes our own error.

#include <cstddef>

namespace platform {

// Room that one piece of toolkit work (laying out or drawing a bounded piece
// of text, encoding a picture a few rows at a time) is given. Measured under
// address-space limits with this room left out: fontconfig's first
// configuration and match take about 1 MiB and abort (glib's slice
// allocator) or crash on a refusal within the first 0.5 MiB of it; a face
// that cannot be mapped, HarfBuzz's shaping and ICU's breaking fail cleanly
// at every limit for a default card, a card at scale 4 and a 48 KB text in
// fifteen scripts. The room is several times the start-up's, for the
// fallback faces a text in a new script makes fontconfig sort and open.
inline constexpr std::size_t kToolkitHeadroom = std::size_t{8} << 20;

// Room a program drawing cards asks for before it starts, and again once
// its card modes are mapped. Measured under address-space limits with the
// checks left out: just above the smallest limit the program loads in, the
// C++ runtime's initialiser (its emergency pool for exceptions) fails
// within 80 KiB and the program ends in std::terminate; after the modes are
// mapped, fontconfig's first configuration and match take about 1 MiB and
// end the program (glib's slice allocator aborts, fontconfig crashes) when
// refused within its first 0.5 MiB. Four times the larger of the two, for
// systems with more fonts (bigger caches) than the one measured.
inline constexpr std::size_t kStartupHeadroom = std::size_t{4} << 20;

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
