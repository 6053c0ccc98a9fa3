// helpc: packs the readable help source into the help file that the viewer reads.
//
//   helpc SOURCE OUTPUT
//
// Source: UTF-8 text. "@page N title" starts page N (pages come in order from 0, the title is
// for the reader of the source); up to 16 text lines follow, fewer are filled with blank lines.
// "{" switches the highlight on and "}" off; "{{" and "}}" stand for the braces themselves. A
// line starting with "#" is a comment. A text line may show at most 62 columns. The output is
// the page count on the first line, then 16 packed lines per page, each ending in CR LF.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "forms/help_format.h"

namespace {

constexpr std::size_t kColumns = 62;

// The few non-ASCII characters the texts use, as CP437 codes.
struct Glyph {
    char32_t unicode;
    unsigned char cp437;
};
// clang-format off
constexpr Glyph kGlyphs[] = {
    {U'Ç', 128}, {U'ü', 129}, {U'é', 130}, {U'â', 131}, {U'ä', 132}, {U'à', 133}, {U'ç', 135},
    {U'ê', 136}, {U'è', 138}, {U'ö', 148}, {U'Ö', 153}, {U'Ü', 154}, {U'ß', 225}, {U'±', 241},
    {U'≥', 242}, {U'≤', 243}, {U'÷', 246}, {U'°', 248}, {U'·', 250}, {U'√', 251}, {U'²', 253},
    {U'│', 179}, {U'─', 196}, {U'═', 205}, {U'▄', 220}, {U'∙', 249}, {U'►', 16},  {U'◄', 17},
    {U'↑', 24},  {U'↓', 25},
};
// clang-format on

struct Failure {
    std::string message;
};

// Decodes one UTF-8 line into CP437 with the highlight codes; counts the shown columns.
std::string ToHelpText(const std::string& line, std::size_t& columns) {
    std::string out;
    columns = 0;
    for (std::size_t i = 0; i < line.size();) {
        unsigned char b = static_cast<unsigned char>(line[i]);
        if (b == '{' || b == '}') {
            if (i + 1 < line.size() && line[i + 1] == line[i]) {
                out += line[i];
                ++columns;
                i += 2;
            } else {
                out += b == '{' ? keldar::kHelpHighlightOn : keldar::kHelpHighlightOff;
                ++i;
            }
            continue;
        }
        if (b < 0x80) {
            if (b < 32 || b == 127) throw Failure{"control character " + std::to_string(b)};
            out += static_cast<char>(b);
            ++columns;
            ++i;
            continue;
        }
        int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= line.size()) throw Failure{"malformed UTF-8"};
        char32_t cp = 0;
        cp = b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        i += static_cast<std::size_t>(extra) + 1;
        bool found = false;
        for (const Glyph& g : kGlyphs)
            if (g.unicode == cp) {
                out += static_cast<char>(g.cp437);
                found = true;
                break;
            }
        if (!found) throw Failure{"character U+" + std::to_string(static_cast<unsigned long>(cp)) + " has no code"};
        ++columns;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: helpc SOURCE OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "helpc: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::vector<std::vector<std::string>> pages;  // unpacked lines per page
    std::string line;
    int number = 0;
    try {
        while (std::getline(in, line)) {
            ++number;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line[0] == '#') continue;
            if (line.rfind("@page", 0) == 0) {
                std::istringstream words(line.substr(5));
                int n = -1;
                words >> n;
                if (n != static_cast<int>(pages.size()))
                    throw Failure{"expected @page " + std::to_string(pages.size())};
                if (pages.size() >= 255) throw Failure{"more than 255 pages"};
                pages.emplace_back();
                continue;
            }
            if (pages.empty()) {
                if (line.find_first_not_of(' ') == std::string::npos) continue;
                throw Failure{"text before the first @page"};
            }
            if (pages.back().size() >= keldar::kHelpPageLines) {
                if (line.find_first_not_of(' ') == std::string::npos) continue;  // trailing blank lines
                throw Failure{"more than 16 lines on page " + std::to_string(pages.size() - 1)};
            }
            std::size_t columns = 0;
            std::string text = ToHelpText(line, columns);
            if (columns > kColumns)
                throw Failure{"line is " + std::to_string(columns) + " columns wide, at most 62 fit"};
            pages.back().push_back(text);
        }
    } catch (const Failure& f) {
        std::cerr << argv[1] << ":" << number << ": " << f.message << "\n";
        return 1;
    }
    std::string out = std::to_string(pages.size()) + "\r\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        pages[p].resize(keldar::kHelpPageLines);
        for (const std::string& text : pages[p]) {
            std::string stored;
            if (!keldar::PackHelpLine(text, stored)) {
                std::cerr << argv[1] << ": page " << p << ": a line cannot be packed\n";
                return 1;
            }
            if (keldar::UnpackHelpLine(stored) != text) {
                std::cerr << argv[1] << ": page " << p << ": packing does not round-trip\n";
                return 1;
            }
            out += stored;
            out += "\r\n";
        }
    }
    std::string temporary = std::string(argv[2]) + ".tmp";
    {
        std::ofstream o(temporary, std::ios::binary | std::ios::trunc);
        o << out;
        if (!o.flush()) {
            std::cerr << "helpc: cannot write " << temporary << "\n";
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[2]) != 0) {
        std::cerr << "helpc: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
