#include "system/memory.h"

#include <sys/mman.h>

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

void UnmapPages(void* p, std::size_t bytes) { munmap(p, bytes); }

}  // namespace curvax::system
