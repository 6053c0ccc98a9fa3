#include "command/data_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "system/memory.h"

namespace curvax::command {

template <class T>
void Column<T>::Fill(std::size_t n) {
    Release();
    std::size_t bytes = std::max<std::size_t>(1, n * sizeof(T));
    // In huge pages when large, else mapped with its pages at once: either way a few faults, not
    // one for every 4 kB written.
    void* p = bytes >= system::kHugePageBytes ? system::MapHugePages(&bytes) : system::MapPages(bytes, true);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = bytes / sizeof(T);
    size_ = n;
}

template <class T>
void Column<T>::Grow(std::size_t at_least) {
    Resize(std::max(at_least * sizeof(T), capacity_ * sizeof(T) * 2));
}

template <class T>
void Column<T>::Reserve(std::size_t n) {
    if (n > capacity_) Resize(n * sizeof(T));
}

template <class T>
void Column<T>::Resize(std::size_t bytes) {
    constexpr std::size_t kPage = 1 << 16;
    bytes = (std::max(bytes, kPage) + kPage - 1) / kPage * kPage;
    // A column of millions of cases begins in huge pages (see MapHugePages); it grows in place.
    void* p = data_                             ? system::RemapPages(data_, capacity_ * sizeof(T), bytes)
              : bytes >= system::kHugePageBytes ? system::MapHugePages(&bytes)
                                                : system::MapPages(bytes, false);
    if (!p) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = bytes / sizeof(T);
}

template <class T>
void Column<T>::Append(const T* v, std::size_t n) {
    if (size_ + n > capacity_) Grow(size_ + n);
    if (n) std::memcpy(data_ + size_, v, n * sizeof(T));
    size_ += n;
}

template <class T>
void Column<T>::Release() {
    if (data_) system::UnmapPages(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = capacity_ = 0;
}

template class Column<double>;
template class Column<float>;

void DataTable::NoteLine(std::size_t case_index, int line) {
    if (line_jumps_.empty() ||
        line_jumps_.back().second + static_cast<int>(case_index - line_jumps_.back().first) != line)
        line_jumps_.emplace_back(case_index, line);
}

int DataTable::LineNumber(std::size_t i) const {
    auto it = std::upper_bound(line_jumps_.begin(), line_jumps_.end(), i,
                               [](std::size_t v, const std::pair<std::size_t, int>& j) { return v < j.first; });
    if (it == line_jumps_.begin()) return 0;
    --it;
    return it->second + static_cast<int>(i - it->first);
}

std::size_t DataTable::CaseIndex(std::size_t k) const {
    // The aside cases with at most k column cases before them come before column case k.
    auto it = std::upper_bound(aside_before_.begin(), aside_before_.end(), k);
    return k + static_cast<std::size_t>(it - aside_before_.begin());
}

void DataTable::SetAside(const std::vector<bool>& used) {
    if (!aside_.empty()) return;  // once: the columns no longer hold the cases as read
    const std::size_t n = NumInColumns(), nv = columns.size();
    // Nothing missing where the reader looked, and it looked at every variable `used` marks: no
    // pass over millions of cases.
    if (missing_noted_ && missing_ == 0) {
        bool looked = true;
        for (std::size_t v = 0; v < nv && v < used.size(); ++v)
            if (used[v] && (v >= lows.size() || lows[v].size() != n)) looked = false;
        if (looked) return;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        bool missing = false;
        for (std::size_t v = 0; v < nv && !missing; ++v)
            if (v < used.size() && used[v] && std::isnan(columns[v][i])) missing = true;
        if (missing) {
            AsideCase a;
            a.index = i;
            a.values.resize(nv);
            for (std::size_t v = 0; v < nv; ++v) a.values[v] = columns[v][i];
            aside_.push_back(std::move(a));
            aside_before_.push_back(kept);
            continue;
        }
        if (kept != i) {
            for (std::size_t v = 0; v < nv; ++v) columns[v][kept] = columns[v][i];
            for (auto& l : lows)
                if (!l.empty()) l[kept] = l[i];
        }
        ++kept;
    }
    for (auto& c : columns) c.Truncate(kept);
    for (auto& l : lows) l.Truncate(kept);
}

}  // namespace curvax::command
