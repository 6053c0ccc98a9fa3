// Number formatting against the C library, and the renderer's cost and bytes per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/format.h"
#include "terminal/renderer.h"

namespace {

// Values as the command file's DATA section and the form see them: data of every magnitude.
std::vector<double> Values() {
    // The fixed seed gives BM_RealText and BM_Snprintf the same values in the same order, so their
    // times can be compared.
    std::mt19937_64 rng(7);
    std::vector<double> v;
    std::uniform_real_distribution<double> mantissa(-1, 1);
    std::uniform_int_distribution<int> exponent(-4, 9);
    // The count is a power of two because the benchmarks wrap their index with & 4095: after 4095
    // comes 4096 & 4095 = 0.
    for (int i = 0; i < 4096; ++i) v.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
    return v;
}

void BM_RealText(benchmark::State& state) {
    const auto values = Values();
    const int decimals = static_cast<int>(state.range(0));
    std::size_t i = 0;
    for (auto _ : state) {
        std::string s = keldar::RealText(values[i++ & 4095], 11, decimals);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_RealText)->Arg(2)->Arg(4);

void BM_Snprintf(benchmark::State& state) {
    const auto values = Values();
    const int decimals = static_cast<int>(state.range(0));
    std::size_t i = 0;
    for (auto _ : state) {
        // Room for any finite double in fixed notation: up to 309 digits before the point, plus
        // the sign, the point and at most 4 decimals here.
        char buf[400];
        std::snprintf(buf, sizeof buf, "%*.*f", 11, decimals, values[i++ & 4095]);
        // RealText returns a string, so this side pays for building one as well.
        std::string s(buf);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_Snprintf)->Arg(2)->Arg(4);

// Two frames in video memory layout, a character byte and then an attribute byte per cell, with a
// renderer and its output buffer. Frame a has capitals and b small letters, so no cell has the
// same character in both, even where the attributes agree: cell 0 is 'A' against 'a', both with
// attribute 0.
struct Screen {
    std::vector<std::uint8_t> a = std::vector<std::uint8_t>(machine::kVideoBytes), b = a;
    machine::terminal::Renderer renderer;
    std::string out;
    Screen() {
        renderer.SetTerminalSize(80, 25);
        for (std::size_t i = 0; i < a.size(); i += 2) {
            a[i] = static_cast<std::uint8_t>('A' + i % 26);
            a[i + 1] = static_cast<std::uint8_t>(i % 251);
            b[i] = static_cast<std::uint8_t>('a' + i % 26);
            b[i + 1] = static_cast<std::uint8_t>(i % 241);
        }
    }
};

// Every cell changes from one frame to the next.
void BM_RenderFullRedraw(benchmark::State& state) {
    Screen s;
    machine::CursorState cursor;
    bool flip = false;
    std::size_t bytes = 0;
    for (auto _ : state) {
        s.out.clear();
        // The frames alternate, b first, so each pass after the first replaces the other frame
        // completely.
        s.renderer.Render((flip ? s.a : s.b).data(), 25, cursor, s.out);
        flip = !flip;
        bytes += s.out.size();
        benchmark::DoNotOptimize(s.out);
    }
    // kAvgIterations divides the total by the number of iterations, which makes it bytes per
    // frame.
    state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes),
                                                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderFullRedraw);

void BM_RenderOneCell(benchmark::State& state) {
    Screen s;
    machine::CursorState cursor;
    // The first frame is drawn outside the timed loop, so that the loop measures only the update
    // against a frame already shown.
    s.renderer.Render(s.a.data(), 25, cursor, s.out);
    std::size_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        // Row 12, column 40, counted from 0: byte (12 * 80 + 40) * 2 = 2000. The digit steps on
        // each pass, '9' going back to '0', so consecutive frames always differ in this one
        // character.
        s.a[(12 * 80 + 40) * 2] = static_cast<std::uint8_t>('0' + (n++ % 10));
        s.out.clear();
        s.renderer.Render(s.a.data(), 25, cursor, s.out);
        bytes += s.out.size();
        benchmark::DoNotOptimize(s.out);
    }
    state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes),
                                                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderOneCell);

void BM_RenderUnchanged(benchmark::State& state) {
    Screen s;
    machine::CursorState cursor;
    // Without this first draw, the first timed pass would not be a repeat of a frame already
    // rendered.
    s.renderer.Render(s.a.data(), 25, cursor, s.out);
    std::size_t bytes = 0;
    for (auto _ : state) {
        s.out.clear();
        s.renderer.Render(s.a.data(), 25, cursor, s.out);
        bytes += s.out.size();
        benchmark::DoNotOptimize(s.out);
    }
    state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes),
                                                           benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderUnchanged);

}  // namespace

BENCHMARK_MAIN();
