// A large listing for round trips: lines like a regression listing's (titles, tables of numbers,
// rules, text plots with CP437 characters), plus the awkward ones: every byte value, long runs,
// three blanks at the end, embedded CR LF and lines of the full 255 characters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keldar::testing {

// The same seed gives the same listing, so a failure can be repeated. The eight fixed lines come
// first and are not cut: asking for 3 lines still returns 8.
inline std::vector<std::string> SampleListing(int lines, std::uint32_t seed = 12345) {
    std::uint32_t state = seed;
    auto next = [&state](std::uint32_t n) {
        // Unsigned arithmetic wraps at 32 bits by definition. The low eight bits are shifted away
        // because they repeat after short periods in such a generator; n must not be 0.
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    const std::vector<std::string> pieces = {"  PARAMETER  ESTIMATE   STD.ERROR",
                                             "  B1",
                                             "   12.5000",
                                             "  -0.00031",
                                             "1.0E-05",
                                             "    ",
                                             "--------",
                                             "\xC4\xC4\xC4\xC4\xC4",
                                             "\xDC\xDC\xDC",
                                             "\xF9\xF9 ",
                                             "XXXX",
                                             "0000",
                                             ".....",
                                             "\xB3",
                                             "\xC5",
                                             "R-SQUARED",
                                             "=",
                                             " * ",
                                             "\t",
                                             "ITERATION 17",
                                             "\x8E\x99\x81",
                                             "   ",
                                             "78",
                                             "88",
                                             "-8"};
    std::vector<std::string> out;
    out.push_back("CURVAX REGRESSION PROGRAM\r\n\r\n");
    std::string all;
    // An int counter is needed, as an 8-bit one would never reach 256.
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    out.push_back(all.substr(0, 128));
    out.push_back(all.substr(128));
    out.push_back(std::string(255, ' '));
    // The codec's longest run is 223: here one dash is left over, while the 446 zeros below fill
    // exactly two runs.
    out.push_back(std::string(224, '-') + "x");
    out.push_back(std::string(446, '0'));
    out.push_back("abc   ");
    out.push_back("\r\n  SELECTION: AGE > 30");
    while (static_cast<int>(out.size()) < lines) {
        std::string line;
        // About one line in twenty aims at the full 255 characters; the rest aim at 0 to 79, so
        // empty lines occur as well.
        const std::uint32_t target = next(100) < 5 ? 255 : next(80);
        while (line.size() < target) line += pieces[next(static_cast<std::uint32_t>(pieces.size()))];
        // The last piece can overshoot the target, so long lines are cut back to 255.
        if (line.size() > 255) line.resize(255);
        out.push_back(line);
    }
    for (auto& line : out) line += "\r\n";
    return out;
}

}  // namespace keldar::testing
