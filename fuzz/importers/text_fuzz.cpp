// The line splitter and number scanner on any bytes, then the whole text import and reading of
// the case file it makes. Oracles: splitter limits, and the scanner against the library's own
// conversion.
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "data/import_common.h"
#include "data/text_import.h"
#include "fuzz_common.h"

using namespace keldar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static LineSplitter splitter;
    std::string_view line = text.substr(0, text.find('\n'));
    if (SplitTextLine(line, splitter)) {
        FUZZ_CHECK(splitter.ColumnCount() >= 1 && splitter.ColumnCount() <= kMaxTextColumns);
        for (int k = 1; k <= splitter.ColumnCount(); ++k) {
            std::string_view token = splitter.Token(k);
            FUZZ_CHECK(token.size() <= static_cast<std::size_t>(kMaxTokenChars));
            FUZZ_CHECK(token.find_first_of(" ,\t\"") == std::string_view::npos);
            for (char c : token) FUZZ_CHECK(!(c >= 'a' && c <= 'z'));
            double ours;
            if (ParseDecimal(token, ours) && !token.empty() && token[0] != '+' && token[0] != '-' &&
                token.find_first_not_of("0123456789.E") == std::string_view::npos) {
                double theirs;
                auto r = std::from_chars(token.data(), token.data() + token.size(), theirs);
                if (r.ec == std::errc{} && r.ptr == token.data() + token.size())
                    FUZZ_CHECK(std::memcmp(&ours, &theirs, 8) == 0);
            }
        }
    }
    fuzz::PrepareDataFile("FUZZ.CSV", data, size);
    OpenDataFile();
    // A file with the system-file marker goes to that reader whatever its name.
    if (Dictionary.IsOpen && Dictionary.Kind == DataFileKind::TextImportFile) {
        FUZZ_CHECK(Dictionary.VariableCount >= 1 && Dictionary.VariableCount <= kMaxTextColumns);
        FUZZ_CHECK(Dictionary.FileName == "TABULON.TMP");
    }
    fuzz::ReadEveryCase();

    // Differential oracle: one double quote after the first ordinary character of every line
    // sends each line through the character-wise splitter (quotes are dropped, so the tokens stay
    // the same); the case file must not change.
    const bool first_open = Dictionary.IsOpen && Dictionary.Kind == DataFileKind::TextImportFile;
    std::string first_cases;
    if (first_open) {
        std::ifstream in("TABULON.TMP", std::ios::binary);
        first_cases.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string quoted;
    bool line_start = true, inserted = false, comment = false;
    for (char c : text) {
        quoted += c;
        if (c == '\n' || c == '\r') {
            line_start = true;
            inserted = comment = false;
            continue;
        }
        if (line_start && c == '*') comment = true;
        line_start = false;
        if (!inserted && !comment && c != ' ' && c != ',' && c != '\t' && c != '"' && c != 0x1A) {
            quoted += '"';
            inserted = true;
        }
    }
    // (Not for texts that hold the system-file marker: the quotes may move it to or from its place.)
    if (quoted.size() == size || !first_open || text.find("SPSS/PC+") != std::string_view::npos) return 0;
    fuzz::PrepareDataFile("FUZZQ.CSV", reinterpret_cast<const std::uint8_t*>(quoted.data()), quoted.size());
    OpenDataFile();
    FUZZ_CHECK(Dictionary.IsOpen);
    std::ifstream in("TABULON.TMP", std::ios::binary);
    std::string second_cases((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FUZZ_CHECK(second_cases == first_cases);
    return 0;
}
