// Memory straight from the operating system, in whole pages: what the columns of the cases are
// made of, so that a column grows in place (the pages are moved, not copied) and reading millions
// of cases never holds two copies.
#pragma once

#include <cstddef>

namespace curvax::system {

// Fresh zeroed pages for `bytes`; with `populate` they are all mapped at once (one call instead of
// a fault for every page written). Null when there is no memory for them.
void* MapPages(std::size_t bytes, bool populate);
// The pages at `p` (`old_bytes` of them) made `new_bytes`, moved elsewhere if need be with their
// contents kept. Null when there is no memory for them; then `p` stays as it was.
void* RemapPages(void* p, std::size_t old_bytes, std::size_t new_bytes);
// Like MapPages for a large block (2 MB or more), in huge pages where the system has them: the
// block begins at a huge page's boundary and `bytes` is rounded up to whole huge pages, so that
// millions of values written take a few faults, not one for every 4 kB, and go back as quickly.
void* MapHugePages(std::size_t* bytes);
inline constexpr std::size_t kHugePageBytes = std::size_t{1} << 21;
// Gives back pages from MapPages or RemapPages.
void UnmapPages(void* p, std::size_t bytes);

}  // namespace curvax::system
