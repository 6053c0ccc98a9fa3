// The conventional-memory arena and its heap: first fit over a free list kept outside the arena,
// so that the arena's bytes are exactly the program's data.
#include "machine/heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "machine/system.h"

namespace machine {
namespace {

constexpr std::size_t kGranule = 8;

struct Arena {
    std::uint8_t* base = nullptr;
    std::map<std::size_t, std::size_t> free_blocks;  // offset -> size
    std::size_t top = 0;                             // end of the highest block in use

    Arena() {
        void* p = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
        free_blocks[0] = kArenaBytes;
    }
};

Arena& TheArena() {
    static Arena a;
    return a;
}

// The first whole page at or above an offset: a partly used page is kept.
std::size_t PageStart(std::size_t offset) {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (offset + page - 1) / page * page;
}

std::size_t RoundUp(std::size_t n) { return (n + kGranule - 1) / kGranule * kGranule; }

void RecomputeTop(Arena& a) {
    // The top is the start of the free block that reaches the end of the arena, if any.
    a.top = kArenaBytes;
    if (!a.free_blocks.empty()) {
        auto last = std::prev(a.free_blocks.end());
        if (last->first + last->second == kArenaBytes) a.top = last->first;
    }
}

}  // namespace

void* TryGetMem(std::size_t size) {
    Arena& a = TheArena();
    if (!a.base) return nullptr;
    std::size_t need = RoundUp(size == 0 ? 1 : size);
    for (auto it = a.free_blocks.begin(); it != a.free_blocks.end(); ++it) {
        if (it->second < need) continue;
        std::size_t offset = it->first;
        std::size_t rest = it->second - need;
        a.free_blocks.erase(it);
        if (rest) a.free_blocks[offset + need] = rest;
        RecomputeTop(a);
        return a.base + offset;
    }
    return nullptr;
}

void* GetMem(std::size_t size) {
    void* p = TryGetMem(size);
    if (!p) RunError(203);
    return p;
}

void FreeMem(void* block, std::size_t size) {
    Arena& a = TheArena();
    if (!block) return;
    auto* p = static_cast<std::uint8_t*>(block);
    if (p < a.base || p >= a.base + kArenaBytes) return;
    std::size_t offset = static_cast<std::size_t>(p - a.base);
    std::size_t len = RoundUp(size == 0 ? 1 : size);
    auto next = a.free_blocks.lower_bound(offset);
    if (next != a.free_blocks.end() && next->first == offset + len) {
        len += next->second;
        next = a.free_blocks.erase(next);
    }
    if (next != a.free_blocks.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += len;
            RecomputeTop(a);
            return;
        }
    }
    a.free_blocks[offset] = len;
    RecomputeTop(a);
}

std::size_t MemAvail() {
    std::size_t total = 0;
    for (auto& [off, size] : TheArena().free_blocks) total += size;
    return total;
}

std::size_t MaxAvail() {
    std::size_t best = 0;
    for (auto& [off, size] : TheArena().free_blocks) best = std::max(best, size);
    return best;
}

std::uint8_t* ArenaBase() { return TheArena().base; }
std::size_t ArenaSize() { return kArenaBytes; }
std::size_t HeapTop() { return (TheArena().top + 15) / 16 * 16; }

// The released range stays reserved (an inaccessible mapping without backing), so that nothing
// else the process maps meanwhile can land inside the arena; its pages go back to the system.
bool ArenaRelease(std::size_t offset) {
    Arena& a = TheArena();
    if (!a.base) return false;
    std::size_t start = PageStart(offset);
    if (start >= kArenaBytes) return true;
    void* p = mmap(a.base + start, kArenaBytes - start, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    return p != MAP_FAILED;
}

bool ArenaRegrow(std::size_t offset) {
    Arena& a = TheArena();
    if (!a.base) return false;
    std::size_t start = PageStart(offset);
    if (start >= kArenaBytes) return true;
    void* p = mmap(a.base + start, kArenaBytes - start, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                   -1, 0);
    return p != MAP_FAILED;
}

void ResetHeap() {
    Arena& a = TheArena();
    a.free_blocks.clear();
    a.free_blocks[0] = kArenaBytes;
    a.top = 0;
}

}  // namespace machine
