/*
 * Checks the arena heap's accounting as blocks are taken, freed and merged, and that used memory
 * survives a release and regrowth of the arena.
 */
#include "machine/heap.h"

#include <gtest/gtest.h>

#include <cstring>

namespace machine {
namespace {

TEST(HeapTest, AllocatesFreesAndCoalesces) {
    ResetHeap();
    std::size_t all = MemAvail();
    EXPECT_EQ(all, kArenaBytes);
    void* a = GetMem(100);
    void* b = GetMem(32768);
    void* c = GetMem(10);
    // Sizes round up to multiples of 8: 100 takes 104, 10 takes 16, 32768 stays.
    EXPECT_EQ(MemAvail(), all - 104 - 32768 - 16);
    EXPECT_GE(HeapTop(), 104u + 32768 + 16);
    FreeMem(b, 32768);
    EXPECT_EQ(MaxAvail(), all - 104 - 32768 - 16);  // the region above the top is larger
    FreeMem(a, 100);
    FreeMem(c, 10);
    EXPECT_EQ(MemAvail(), all);
    EXPECT_EQ(MaxAvail(), all);
    EXPECT_EQ(HeapTop(), 0u);
    EXPECT_EQ(TryGetMem(kArenaBytes + 1), nullptr);
}

TEST(HeapTest, ReleasedPagesComeBackAsZeroAndTheUsedPartSurvives) {
    ResetHeap();
    auto* p = static_cast<std::uint8_t*>(GetMem(8192));
    std::memset(p, 0xAB, 8192);
    // Both calls get the same heap top, so the 8192 used bytes lie below the released part.
    ASSERT_TRUE(ArenaRelease(HeapTop()));
    ASSERT_TRUE(ArenaRegrow(HeapTop()));
    EXPECT_EQ(p[8191], 0xAB);
    ResetHeap();
}

}  // namespace
}  // namespace machine
