// Conventional memory: a fixed arena at the bottom of which the program's heap lives.
//
// The heap hands out blocks from the arena (first fit, 8-byte granules); MemAvail is the total
// of the free blocks, MaxAvail the largest. A request the heap cannot meet ends the program with
// run-time error 203 through the exit chain, unless the caller asked with TryGetMem. The used
// part of the arena (up to HeapTop) is what the swap engine writes to disk and releases.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

constexpr std::size_t kArenaBytes = 640 * 1024;

void* GetMem(std::size_t size);     // run-time error 203 when it cannot
void* TryGetMem(std::size_t size);  // nullptr when it cannot
void FreeMem(void* block, std::size_t size);
std::size_t MemAvail();
std::size_t MaxAvail();

// The arena itself: its base, its size, and the end of the part in use (the heap's high-water
// mark, rounded up to a paragraph), offsets from the base.
std::uint8_t* ArenaBase();
std::size_t ArenaSize();
std::size_t HeapTop();

// ArenaRelease gives the whole pages from offset to the end of the arena back to the operating
// system (their contents are lost; a partly used first page is kept) and leaves them
// inaccessible, reserved for the arena; ArenaRegrow makes them usable again as zero pages. Used
// by the swap engine while a child runs. Both return false when the operating system refuses.
bool ArenaRelease(std::size_t offset);
bool ArenaRegrow(std::size_t offset);

void ResetHeap();  // tests: every block free again

}  // namespace machine
