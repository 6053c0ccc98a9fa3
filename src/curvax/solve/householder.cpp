#include "solve/householder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace curvax::solve {

namespace {

// x'y in eight interleaved sums, added pairwise at the end, then the last elements in order:
// the same sum whether the loop runs two or four lanes wide.
[[gnu::always_inline]] inline double Dot(const double* x, const double* y, std::size_t n) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (std::size_t l = 0; l < 8; ++l) s[l] += x[i + l] * y[i + l];
    double t = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
    for (; i < n; ++i) t += x[i] * y[i];
    return t;
}

// The reflections, column by column (see the header). Written once, compiled for the baseline
// and, inlined, for AVX2 (no fused multiply-add in either, so that both give the same bits).
template <int kTag>
[[gnu::always_inline]] inline void TriangularizeKernel(double* a, std::size_t ld, std::size_t rows, std::size_t cols) {
    const std::size_t steps = std::min(rows, cols);
    for (std::size_t j = 0; j < steps; ++j) {
        // H = I - tau [1; v][1; v]' takes column j from row j down to beta e1; v overwrites it
        // below the diagonal.
        double* x = a + j * ld + j;
        const std::size_t tail = rows - j - 1;
        double* v = x + 1;
        const double x0 = x[0];
        const double sigma = Dot(v, v, tail);
        double beta = x0, tau = 0;
        if (sigma > std::numeric_limits<double>::min()) {
            beta = std::sqrt(x0 * x0 + sigma);
            if (x0 >= 0) beta = -beta;
            const double scale = 1 / (x0 - beta);
            for (std::size_t i = 0; i < tail; ++i) v[i] *= scale;
            tau = (beta - x0) / beta;
        } else {
            std::fill(v, v + tail, 0.0);
        }
        x[0] = beta;
        // H applied to the columns to the right: y -= tau [1; v] ([1; v]' y).
        if (tau != 0)
            for (std::size_t k = j + 1; k < cols; ++k) {
                double* y = a + k * ld + j;
                const double w = tau * (y[0] + Dot(v, y + 1, tail));
                y[0] -= w;
                double* yt = y + 1;
                for (std::size_t i = 0; i < tail; ++i) yt[i] -= w * v[i];
            }
        for (std::size_t i = j + 1; i < steps; ++i) x[i - j] = 0.0;
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void TriangularizeAvx2(double* a, std::size_t ld, std::size_t rows, std::size_t cols) {
    TriangularizeKernel<1>(a, ld, rows, cols);
}
#endif

using Kernel = void (*)(double*, std::size_t, std::size_t, std::size_t);

Kernel ChooseKernel() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return TriangularizeAvx2;
#endif
    return TriangularizeKernel<0>;
}

}  // namespace

void Triangularize(double* a, std::size_t ld, std::size_t rows, std::size_t cols) {
    static const Kernel kernel = ChooseKernel();
    kernel(a, ld, rows, cols);
}

}  // namespace curvax::solve
