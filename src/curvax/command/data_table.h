// The cases of the DATA section, held once: one column of doubles per variable (NaN for a
// missing value), the rounding error of each value of a variable the model uses (in units of
// the value's last place, as a float: the decimal as written to some 77 bits, more than the
// extended-precision residuals use), and the line numbers as the few places where they jump.
// Columns grow in place (mremap), so that reading millions of cases never holds two copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace curvax::command {

// A growable array of plain values in memory of its own: growing moves the pages, not the
// values, and pages never written take no memory.
template <class T>
class Column {
public:
    Column() = default;
    Column(Column&& o) noexcept { Swap(o); }
    Column& operator=(Column&& o) noexcept {
        Column t(std::move(o));
        Swap(t);
        return *this;
    }
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    ~Column() { Release(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    void push_back(T v) {
        if (size_ == capacity_) Grow(size_ + 1);
        data_[size_++] = v;
    }
    // Appends n values.
    void Append(const T* v, std::size_t n);
    // Makes the column n values longer and gives the first new place, for the caller to write.
    T* Extend(std::size_t n) {
        if (size_ + n > capacity_) Grow(size_ + n);
        T* at = data_ + size_;
        size_ += n;
        return at;
    }
    // n values of zero in place of what the column held, for the caller to write.
    void Fill(std::size_t n);
    // Room for n values in all, so that growing to them moves nothing.
    void Reserve(std::size_t n);
    // Keeps the first n values (n <= size()).
    void Truncate(std::size_t n) { size_ = n < size_ ? n : size_; }

private:
    void Grow(std::size_t at_least);
    void Resize(std::size_t bytes);
    void Release();
    void Swap(Column& o) noexcept {
        std::swap(data_, o.data_), std::swap(size_, o.size_), std::swap(capacity_, o.capacity_);
    }

    T* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

extern template class Column<double>;
extern template class Column<float>;

struct DataTable {
    // Per variable, the cases in the order read; after SetAside, the cases used only.
    std::vector<Column<double>> columns;
    // Per variable the model uses (empty for the others): the rounding error of each value in
    // units of its last place (see LowUnits).
    std::vector<Column<float>> lows;

    // The number of cases read, whether or not SetAside has taken some out of the columns.
    std::size_t NumCases() const { return columns.empty() ? 0 : columns[0].size() + aside_.size(); }
    // The cases in the columns.
    std::size_t NumInColumns() const { return columns.empty() ? 0 : columns[0].size(); }
    // The line of the case read as number i + 1.
    int LineNumber(std::size_t i) const;
    // The case number - 1 of case k of the columns.
    std::size_t CaseIndex(std::size_t k) const;

    // Cases are read in order with their line numbers.
    void NoteLine(std::size_t case_index, int line);

    // The reader counted `cases` with a missing value in a variable whose rounding errors it
    // kept; when there are none, SetAside with those variables has nothing to take out.
    void NoteMissing(std::size_t cases) { missing_noted_ = true, missing_ = cases; }

    // Takes the cases with a missing value in a variable that `used` marks out of the columns;
    // they stay readable with Aside(). Once only.
    void SetAside(const std::vector<bool>& used);
    struct AsideCase {
        std::size_t index;           // case number - 1
        std::vector<double> values;  // one per variable
    };
    const std::vector<AsideCase>& Aside() const { return aside_; }

private:
    bool missing_noted_ = false;
    std::size_t missing_ = 0;
    std::vector<std::pair<std::size_t, int>> line_jumps_;  // (case index, its line) where not the last + 1
    std::vector<AsideCase> aside_;                         // in case order
    std::vector<std::size_t> aside_before_;                // per aside case: the number of column cases before it
};

}  // namespace curvax::command
