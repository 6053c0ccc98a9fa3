/*
 * Wraps the Linux mapping calls so that a refusal comes back as null, not MAP_FAILED; no sizes are
 * kept here, so the caller must remember them for remapping and unmapping.
 */
#include "system/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace curvax::system {

void* MapPages(std::size_t bytes, bool populate) {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void* RemapPages(void* p, std::size_t old_bytes, std::size_t new_bytes) {
    void* q = mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE);
    return q == MAP_FAILED ? nullptr : q;
}

void* MapHugePages(std::size_t* bytes) {
    // Rounds up: 3 MB becomes 4 MB, 2 MB stays.
    const std::size_t size = (*bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    // One huge page more than asked, and the ends cut off to the boundaries.
    void* p = mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    char* base = static_cast<char*>(p);
    // The outer remainder gives 0 for an aligned base; one 0.5 MB past a boundary gives 1.5 MB,
    // leaving 0.5 MB to cut at the end.
    const std::size_t head = (kHugePageBytes - reinterpret_cast<std::uintptr_t>(base) % kHugePageBytes) %
                             kHugePageBytes;
    if (head) munmap(base, head);
    if (kHugePageBytes - head) munmap(base + head + size, kHugePageBytes - head);
    // Only a hint: if it is refused, the block still works in ordinary pages.
    madvise(base + head, size, MADV_HUGEPAGE);
    *bytes = size;
    return base + head;
}

void UnmapPages(void* p, std::size_t bytes) { munmap(p, bytes); }

}  // namespace curvax::system
