// tabulon link: writes the link file "TABULON.LNK" from names a person types; tabulon run uses
// the same parsing and then starts keldar.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "data/selection.h"
#include "data_names.h"
#include "driver/link_file.h"
#include "foreign.h"
#include "link_request.h"
#include "machine/dos.h"
#include "machine/session.h"
#include "machine/video.h"

namespace tabulon {

namespace {

// The text passes through fprintf as a format whose one %s takes the command's name, so a literal
// percent sign added to it has to be doubled. It goes to stderr even when --help asked for it.
void PrintOptions(const char* command) {
    std::fprintf(stderr,
                 "usage: tabulon %s DATAFILE --x NAMES --y NAMES [options]\n"
                 "\n"
                 "  DATAFILE              a .TBN or system file, a CSV/.DAT/.TXT text file, a .DBF or .WK? file;\n"
                 "                        or SPSS .sav/.zsav/.por, Stata .dta, SAS .sas7bdat/.xpt, converted first\n"
                 "                        into TABULON.TBN here (the new names are printed; --x/--y take either)\n"
                 "  --range RANGE         a worksheet's cells, e.g. A1..C20 or a range name (default ALL):\n"
                 "                        its first row names the variables; keldar's range prompt gets it\n"
                 "  --x NAMES             independent variables, separated by commas (may be empty)\n"
                 "  --y NAMES             dependent variables, separated by commas: one regression each\n"
                 "  --select EXPR         the cases to use: comparisons (< > = <> <= >=) of variables and\n"
                 "                        numbers, joined by AND, OR, XOR and parentheses, names in the\n"
                 "                        data file's capitals, e.g. \"HOURS>2 AND CELLS<>0\"\n"
                 "  --weight NAME         frequency weight: each case is used as many times as NAME says\n"
                 "  --page-width N        width of the page header and end rule (default 80)\n"
                 "  --header TEXT         page header template (default: none)\n"
                 "  --log FILE            copy the output to this log file (turns the Disk switch on)\n"
                 "  --disk / --no-disk    Disk switch: output copied to the log file (default off)\n"
                 "  --print               Print switch: output copied to the printer\n"
                 "  --printer PORT        LPT1, LPT2, LPT3, COM1 or COM2 (default LPT1)\n"
                 "  --printer-setup TEXT  text sent to the printer when it is opened\n"
                 "  --pause / --no-pause  page the screen output with MORE (default on)\n"
                 "  --rows N              screen rows, 25 to 60 (default 25)\n"
                 "  --ascii               fold characters 128-255 to plain ASCII in the output\n"
                 "  --no-sound            message boxes do not beep\n"
                 "  --counter N           the output number to start from (default 1)\n",
                 command);
    // These three options are accepted by ParseLinkRequest only when for_run is set, so they are
    // listed for the same command only.
    if (std::strcmp(command, "run") == 0)
        std::fputs("  --keys FILE           type-ahead keys for keldar (notation: <F10>, <Enter>, ...)\n"
                   "  --mono                monochrome colours\n"
                   "  --keldar PATH         the keldar program (default: the one beside tabulon)\n",
                   stderr);
}

// Splits at commas, blanks and tabs alike, and drops empty pieces: "AGE, HOURS,,PAY" gives AGE,
// HOURS and PAY, and a text of separators alone gives an empty list. The order typed is kept,
// because it becomes the order of the numbers in the variable lists.
std::vector<std::string> SplitNames(const std::string& text) {
    std::vector<std::string> names;
    std::string cur;
    // The comma added at the end flushes the last name, which would otherwise stay in cur and be
    // lost.
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!cur.empty()) names.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return names;
}

// Raises only a to z and leaves every other byte as it is, whatever the locale. The length never
// changes, which DosPath relies on when it swaps names in place.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Accepts a decimal number from lo to hi, both included, and writes out only on success, so the
// caller's value survives a refusal.
bool ParseNumber(const char* text, long lo, long hi, long& out) {
    // strtol reports overflow through errno but does not reset it on success, so a value left by
    // an earlier call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // end == text means no digits were found, and *end != '\0' means something follows them: "25"
    // passes, while "", "abc" and "25x" are refused.
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// A path as keldar's DOS layer reads it: DOS paths stay as they are; a host path becomes the DOS
// form of its absolute path (drive C: is the host's root), its names in the letter case given, so
// that a file keldar creates there (a new log file) has the name the person typed.
std::string DosPath(const std::string& path) {
    // A backslash anywhere or a colon in second place marks the path as DOS already. A bare name
    // with no slash also passes unchanged on the next line, so it stays relative to the current
    // folder.
    if (path.find('\\') != std::string::npos || (path.size() >= 2 && path[1] == ':')) return path;
    if (path.find('/') == std::string::npos) return path;
    // With an error code, absolute() reports failure through ec instead of throwing, and the path
    // then goes back as typed.
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return path;
    // Takes out "." and ".." so that the parts of the host path can be matched one by one with the
    // names in the DOS path.
    abs = abs.lexically_normal();
    std::string dos = machine::DosPathOf(abs.string());
    if (dos.empty()) return path;
    // DosPathOf gives the names in capitals; the host path's own names take their place, from the
    // end, as long as they are the same names.
    std::vector<std::string> host_names;
    // The root and the empty last part that a trailing slash leaves are not names and would put
    // the matching below out of step.
    for (const auto& part : abs)
        if (!part.empty() && part != "/") host_names.push_back(part.string());
    std::size_t end = dos.size();
    // Works from the last name to the first, with end at the backslash or text end that closes the
    // current name. For /home/ann/Log.txt, if the DOS form is C:\HOME\ANN\LOG.TXT, it becomes
    // C:\HOME\ANN\Log.txt, then C:\HOME\ann\Log.txt, then C:\home\ann\Log.txt.
    while (!host_names.empty()) {
        const std::size_t cut = dos.rfind('\\', end - 1);
        if (cut == std::string::npos || cut + 1 >= end) break;
        const std::string& name = host_names.back();
        // A name whose DOS form differs by more than case must keep that form. The loop stops
        // there, so the folders to the left of it stay in capitals too.
        if (Upper(name) != dos.substr(cut + 1, end - cut - 1)) break;
        // Old and new name have the same length, as their capitals are equal, so the positions of
        // the backslashes further left stay valid.
        dos.replace(cut + 1, end - cut - 1, name);
        host_names.pop_back();
        end = cut;
    }
    return dos;
}

// How much of a text file's header name keldar keeps.
constexpr std::size_t kTextNameLength = 8;

// Lengths are counted in bytes. exit_code is touched only on failure, when it becomes 2, so a
// caller can simply return false.
bool Fits(const char* what, const std::string& text, std::size_t max, int& exit_code) {
    if (text.size() <= max) return true;
    std::fprintf(stderr, "tabulon: %s is %zu characters long; at most %zu fit\n", what, text.size(), max);
    exit_code = 2;
    return false;
}

// The selection against the grammar and the data file's names, and the weight variable by name
// (names: the data file's variables in keldar's order): keldar reports nothing about either, so a
// fault is told here.
bool CheckSelectionAndWeight(const char* command, const std::string& data_path, const std::string& weight_name,
                             const std::vector<std::string>& names, const std::function<int(const std::string&)>& find,
                             keldar::HostConfig& host) {
    // The names go along with the text, so an expression is checked against this data file's
    // variables as well as against the grammar.
    const std::string error = keldar::SelectionSyntaxError(host.SelectionText, names);
    if (!error.empty()) {
        std::fprintf(stderr, "tabulon %s: --select \"%s\": %s\n", command, host.SelectionText.c_str(), error.c_str());
        return false;
    }
    // 0 stands for no weight variable, which is why variable numbers start at 1. find can also
    // return -1 for an ambiguous name, but LookUpVariables turns that away before it calls here,
    // so the cast below gets a real number.
    host.WeightVariable = 0;
    if (weight_name.empty()) return true;
    const int n = find(weight_name);
    if (n == 0) {
        std::fprintf(stderr, "tabulon %s: --weight: no variable named %s in %s\n", command, weight_name.c_str(),
                     data_path.c_str());
        return false;
    }
    host.WeightVariable = static_cast<std::int16_t>(n);
    return true;
}

// Opens the data file through KELDAR's own readers and fills the two variable lists by name.
// A worksheet is read with the range given (all of the sheet without one); worksheet_range is
// then the range keldar's prompt is to be answered with, so that its numbers are these.
bool LookUpVariables(const char* command, const std::string& data_path, const std::string& range,
                     const std::vector<std::string>& x_names, const std::vector<std::string>& y_names,
                     const std::string& weight_name, keldar::LinkContents& link, std::string& worksheet_range,
                     int& exit_code) {
    // Holds for each early return below except a failed conversion, which sets 1. It becomes 0
    // only once everything has been found.
    exit_code = 2;
    if (!IsAFile("tabulon", "data file", data_path)) return false;
    // A file of another package becomes the host's own system file first; the names a person
    // knows it by then find the variables too.
    std::string read_path = data_path;
    // Stays empty for a file that needs no conversion, so the search through conversion.names in
    // find then does nothing.
    ForeignConversion conversion;
    if (IsForeignDataFile(data_path)) {
        std::string error;
        if (!ConvertForeignFile(data_path, kConvertedDataFile, false, conversion, error)) {
            std::fprintf(stderr, "tabulon: cannot read data file %s\n", error.c_str());
            exit_code = 1;
            return false;
        }
        PrintConversionNotes(data_path, conversion);
        std::fprintf(stderr, "tabulon: %s holds its %lld cases for keldar\n", kConvertedDataFile,
                     static_cast<long long>(conversion.cases));
        // From here the converted file is the one read and the one named in the link, while
        // messages go on naming the file the person gave.
        read_path = kConvertedDataFile;
    }
    // Unlike the log file's path, the data file's path is put wholly into capitals, undoing the
    // letter case that DosPath keeps.
    std::string dos = Upper(DosPath(read_path));
    std::size_t cut = dos.find_last_of("\\/:");
    // split is where the file name starts, just after the last separator, or 0 without one. In
    // C:\DATA\STUDY.CSV the last backslash is at 7, so split is 8 and the name has 9 characters.
    // The folder part keeps its separator.
    std::size_t split = cut == std::string::npos ? 0 : cut + 1;
    if (dos.size() - split > 40) {
        std::fprintf(stderr, "tabulon: the data file's name %s is longer than 40 characters; rename it\n",
                     dos.substr(split).c_str());
        return false;
    }
    if (dos.size() > 255) {
        std::fprintf(stderr, "tabulon: the data file's path is longer than 255 characters\n");
        return false;
    }
    DataKind kind = DataKind::Unknown;
    std::vector<std::string> known_names;
    std::string why;
    if (!ReadDataFileNames(dos.substr(0, split), dos.substr(split), Upper(range), kind, known_names, why)) {
        std::fprintf(stderr, "tabulon: cannot read data file %s%s%s\n", data_path.c_str(), why.empty() ? "" : ": ",
                     why.c_str());
        return false;
    }
    // The range is the one the names were just read with, in the same capitals, or ALL when none
    // was given. For other kinds of file worksheet_range is left alone, and LinkCommand takes an
    // empty one to mean that there is no range to mention.
    if (kind == DataKind::Worksheet) worksheet_range = range.empty() ? "ALL" : Upper(range);
    // The variable a name a person types stands for: 0 for none, -1 where two variables have
    // that name (the one wanted cannot be told). A text file's header names are cut to 8
    // characters, so the name as the header has it finds its variable too.
    auto find = [&](const std::string& name) -> int {
        // Capitals on both sides make the search blind to letter case. If the name typed is one
        // that the conversion replaced, the short name takes its place before the search.
        std::string wanted = Upper(name);
        for (const auto& n : conversion.names)
            if (Upper(n.original) == wanted) wanted = n.short_name;
        // Gives the 1-based position among known_names. It goes on after the first match in order
        // to notice a second: with A, B, A the name B gives 2 and A gives -1.
        const auto look = [&](const std::string& text) {
            int found = 0;
            for (std::size_t i = 0; i < known_names.size(); ++i) {
                if (Upper(known_names[i]) != text) continue;
                if (found != 0) return -1;
                found = static_cast<int>(i + 1);
            }
            return found;
        };
        const int n = look(wanted);
        // The cut name is tried only when the full one finds nothing, so an exact match wins. In a
        // text file HOUSEHOLDSIZE is looked up again as HOUSEHOL; if two columns were cut to that,
        // the answer is -1.
        if (n == 0 && kind == DataKind::Text && wanted.size() > kTextNameLength)
            return look(wanted.substr(0, kTextNameLength));
        return n;
    };
    auto ambiguous = [&](const char* option, const std::string& name) {
        std::fprintf(stderr, "tabulon: %s%s names more than one variable of %s%s\n", option, name.c_str(),
                     data_path.c_str(),
                     kind == DataKind::Text ? " (the names of a text file's first line are cut to 8 characters); "
                                              "give them names that differ in their first 8"
                                            : "; give them names of their own");
    };
    // Turns names into variable numbers in the order typed. A name given twice is entered twice,
    // since nothing here looks for repeats.
    auto fill = [&](const std::vector<std::string>& names, keldar::VariableList& list) {
        // Starts from a fresh list, so that Count and the numbers depend on these names alone.
        list = keldar::VariableList{};
        for (const auto& name : names) {
            int n = find(name);
            if (n < 0) {
                ambiguous("", name);
                return false;
            }
            if (n == 0) {
                std::string all;
                for (const auto& known : known_names) {
                    // A variable without a name is left out of the message but still counts as a
                    // position: with A, an empty name and B, the message lists A and B while B is
                    // number 3.
                    if (known.empty()) continue;
                    all += (all.empty() ? "" : ", ") + known;
                }
                std::fprintf(stderr, "tabulon: no variable named %s in %s (it has: %s)\n", name.c_str(),
                             data_path.c_str(), all.c_str());
                return false;
            }
            if (list.Count >= keldar::VariableList::kMaxEntries) return false;
            list.Numbers[list.Count++] = static_cast<std::uint16_t>(n);
        }
        return true;
    };
    // The dependent names are looked up only if all the independent ones were found, so one run
    // reports at most one wrong name. An empty x_names is no error and gives a Count of 0.
    if (!(fill(x_names, link.Independent) && fill(y_names, link.Dependent))) return false;
    // This has to come before CheckSelectionAndWeight, which tests for 0 only and would store -1
    // as the weight variable's number.
    if (!weight_name.empty() && find(weight_name) < 0) {
        ambiguous("--weight ", weight_name);
        return false;
    }
    if (!CheckSelectionAndWeight(command, data_path, weight_name, known_names, find, link.Host)) return false;
    link.DataFileName = dos;
    exit_code = 0;
    return true;
}

}  // namespace

// Fills request in stages: options, hold on the folder, variables, host directory, log file. On
// false the caller must end with exit_code, which is 0 after --help, 2 for a wrong request and 1
// when the folder is in use or a file cannot be converted or created. The link file is not written
// here, but a converted data file and an empty log may be.
bool ParseLinkRequest(int argc, char** argv, bool for_run, LinkRequest& request, int& exit_code) {
    const char* command = for_run ? "run" : "link";
    machine::MachineOptions options;
    options.use_terminal = false;
    // Comes ahead of the options because --log already calls DosPath, which uses the machine's
    // path conversion.
    machine::StartMachine(argc, argv, options);

    // A reference into the request, so each option below writes straight into the link contents.
    // These defaults are the ones the usage text states; options are taken in order, and a later
    // one overrides an earlier one.
    keldar::HostConfig& host = request.link.Host;
    host.PageWidth = 80;
    host.ExtendedChars = 1;
    host.SoundOn = 1;
    host.PauseOn = 1;
    host.PrinterPort = 31;
    host.CursorX = 1;
    host.CursorY = 1;
    request.link.ScreenRows = 25;
    request.link.OutputCounter = 1;

    std::string data_file, x_text, y_text, range, weight_name, log_as_typed;
    bool have_x = false, have_y = false;
    // Every refusal in the loop returns with this value unless it sets another, so the branches
    // need only print and return false.
    exit_code = 2;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read it again as an
        // option. What it starts with does not matter, which lets --header take a text beginning
        // with a dash.
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "tabulon %s: %s needs a value\n", command, a.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        long n = 0;
        if (a == "--help" || a == "-h") {
            PrintOptions(command);
            exit_code = 0;
            return false;
        } else if (a == "--x") {
            if (!value(v)) return false;
            x_text = v;
            have_x = true;
        } else if (a == "--y") {
            if (!value(v)) return false;
            y_text = v;
            have_y = true;
        } else if (a == "--select") {
            if (!value(v)) return false;
            // Blanks around it say nothing; a selection of blanks is none.
            std::string text = v;
            // For a text of blanks find_first_not_of gives npos, and min turns that into the
            // text's size, so all of it goes. On the next line npos + 1 wraps to 0, which is
            // harmless on the empty string. " AGE>2 " becomes "AGE>2".
            text.erase(0, std::min(text.size(), text.find_first_not_of(' ')));
            text.erase(text.find_last_not_of(' ') + 1);
            // Measured after trimming, so blanks around the expression do not count towards the
            // 254.
            if (!Fits("the selection", text, 254, exit_code)) return false;
            host.SelectionText = text;
        } else if (a == "--weight") {
            if (!value(v)) return false;
            weight_name = v;
        } else if (a == "--range") {
            if (!value(v)) return false;
            range = v;
            // An empty range is refused rather than read as ALL; only leaving the option out
            // selects the whole sheet.
            if (range.empty() || range.size() > 16) {
                std::fprintf(stderr,
                             "tabulon %s: --range wants a range such as A1..C20, ALL or a range name "
                             "(at most 16 characters), not '%s'\n",
                             command, v);
                return false;
            }
        } else if (a == "--page-width") {
            if (!value(v)) return false;
            if (!ParseNumber(v, 20, 255, n)) {
                std::fprintf(stderr, "tabulon %s: --page-width wants a number from 20 to 255, not %s\n", command, v);
                return false;
            }
            host.PageWidth = static_cast<std::uint16_t>(n);
        } else if (a == "--header") {
            // The order matters: v is still null when value() fails, and the || then keeps Fits
            // from building a string out of it. --printer-setup and --keys depend on the same
            // order.
            if (!value(v) || !Fits("the header template", v, 82, exit_code)) return false;
            host.HeaderTemplate = v;
        } else if (a == "--log") {
            if (!value(v)) return false;
            log_as_typed = v;
            // The limit of 42 applies to the DOS form, since that is what the link stores. A short
            // relative path with a slash, such as logs/a.txt, is made absolute first and may turn
            // out too long.
            std::string dos = DosPath(v);
            if (!Fits("the log file's path", dos, 42, exit_code)) return false;
            host.LogFileName = dos;
            // Naming a log turns the switch on, so order decides: --log OUT.LOG --no-disk keeps
            // the name but leaves the switch off, and the log is then neither checked nor created
            // below.
            host.DiskOn = 1;
        } else if (a == "--disk") {
            host.DiskOn = 1;
        } else if (a == "--no-disk") {
            host.DiskOn = 0;
        } else if (a == "--print") {
            host.PrintOn = 1;
        } else if (a == "--printer") {
            if (!value(v)) return false;
            static const char* ports[] = {"LPT1", "LPT2", "LPT3", "COM1", "COM2"};
            int port = 0;
            for (int p = 0; p < 5; ++p)
                if (Upper(v) == ports[p]) port = 31 + p;
            if (port == 0) {
                std::fprintf(stderr, "tabulon %s: --printer wants LPT1, LPT2, LPT3, COM1 or COM2, not %s\n", command,
                             v);
                return false;
            }
            host.PrinterPort = static_cast<std::uint8_t>(port);
        } else if (a == "--printer-setup") {
            if (!value(v) || !Fits("the printer set-up", v, 79, exit_code)) return false;
            host.PrinterSetup = v;
        } else if (a == "--pause") {
            host.PauseOn = 1;
        } else if (a == "--no-pause") {
            host.PauseOn = 0;
        } else if (a == "--rows") {
            if (!value(v)) return false;
            if (!ParseNumber(v, 25, machine::kMaxScreenRows, n)) {
                std::fprintf(stderr, "tabulon %s: --rows wants a number from 25 to %d, not %s\n", command,
                             machine::kMaxScreenRows, v);
                return false;
            }
            request.link.ScreenRows = static_cast<std::uint16_t>(n);
        } else if (a == "--ascii") {
            host.ExtendedChars = 0;
        } else if (a == "--no-sound") {
            host.SoundOn = 0;
        } else if (a == "--counter") {
            if (!value(v)) return false;
            // The upper limit is the largest 32-bit signed value, so the cast to int32_t below
            // loses nothing.
            if (!ParseNumber(v, 0, 2147483647L, n)) {
                std::fprintf(stderr, "tabulon %s: --counter wants a whole number, not %s\n", command, v);
                return false;
            }
            request.link.OutputCounter = static_cast<std::int32_t>(n);
        } else if (for_run && a == "--keys") {
            if (!value(v) || !IsAFile("tabulon run", "key file", v)) return false;
            // Stored as a full path, so it names the same file even if the current folder is
            // another one when it is opened.
            request.keys_file = std::filesystem::absolute(v).string();
        } else if (for_run && a == "--mono") {
            request.monochrome = true;
        } else if (for_run && a == "--keldar") {
            if (!value(v)) return false;
            request.keldar_path = v;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "tabulon %s: unknown option %s (see tabulon %s --help)\n", command, a.c_str(),
                         command);
            return false;
        } else if (data_file.empty()) {
            data_file = a;
        } else {
            std::fprintf(stderr, "tabulon %s: one data file only (got %s and %s)\n", command, data_file.c_str(),
                         a.c_str());
            return false;
        }
    }
    // Leaving out --x is allowed and gives a link without independent variables; leaving out --y
    // is not. An empty or blank --y passes this test and is stopped by the check on y_names.
    if (data_file.empty() || !have_y) {
        std::fprintf(stderr, "tabulon %s: give a data file and --y NAMES (see tabulon %s --help)\n", command, command);
        return false;
    }
    auto y_names = SplitNames(y_text);
    if (y_names.empty()) {
        std::fprintf(stderr, "tabulon %s: --y names no variable\n", command);
        return false;
    }
    auto x_names = have_x ? SplitNames(x_text) : std::vector<std::string>{};
    // The data file is read, perhaps converted into TABULON.TMP, and the link file written only
    // while no other run works in this folder; tabulon run hands the hold on to keldar.
    if (machine::LockWorkingFolder() == machine::FolderLock::InUse) {
        std::fprintf(stderr, "tabulon %s: %s\n", command, keldar::kFolderInUseMessage);
        exit_code = 1;
        return false;
    }
    // On success this sets exit_code to 0, so each failure after it has to set its own value
    // before returning false.
    if (!LookUpVariables(command, data_file, range, x_names, y_names, weight_name, request.link,
                         request.worksheet_range, exit_code))
        return false;
    // keldar puts the browse file and a log named without a folder into the host directory, of
    // which the link file holds 60 characters with the final "\". A longer current folder is
    // reached through a drive of its own that tabulon run mounts for keldar.
    std::string cwd = machine::CurrentDirectory();
    // The final backslash is part of the 60: a folder path of 59 characters without it just fits,
    // and one of 60 does not.
    if (!cwd.empty() && cwd.back() != '\\') cwd += '\\';
    if (cwd.size() <= 60) {
        request.link.HostDirectory = cwd;
    } else if (for_run) {
        request.link.HostDirectory = std::string(1, kHostDrive) + ":\\";
        // Tells the run command to mount the drive that HostDirectory now names; without the mount
        // that path would lead nowhere.
        request.mount_host_drive = true;
    } else {
        std::fprintf(stderr,
                     "tabulon link: the current folder's path %s is longer than the 60 characters the link "
                     "file holds; work in a shorter folder or use tabulon run\n",
                     cwd.c_str());
        exit_code = 2;
        return false;
    }
    // keldar adds to the log file; a log a person names for the first time is started empty.
    const std::string& log = host.LogFileName;
    // Asked before the search below, which takes entries of any kind: a folder found there would
    // pass for an existing log.
    if (host.DiskOn && !log.empty() && IsFolder(log)) {
        std::fprintf(stderr, "tabulon %s: the log file %s is a folder\n", command, log.c_str());
        exit_code = 2;
        return false;
    }
    if (host.DiskOn && !log.empty()) {
        machine::SearchRec rec;
        // Only a log that is not found is created. One that exists is left untouched, because
        // creating it again would lose the output already in it.
        if (machine::FindFirst(log, machine::attr::kAnyFile, rec) != machine::DosError::None) {
            machine::DosFile f;
            // Clears what an earlier call may have left, so that the message below tells of this
            // attempt.
            machine::ClearHostFailure();
            if (f.Create(log, machine::Creation::UserNamed) != machine::DosError::None) {
                machine::TakeIOResult();
                // Named as the person typed it; a folder that is not there is the usual cause.
                const std::filesystem::path typed(log_as_typed.empty() ? log : log_as_typed);
                std::error_code ec;
                // The missing folder is named only if the person typed a folder at all and it is
                // not there. For a bare file name, or a folder that exists, the general failure
                // text is used. The error code keeps is_directory from throwing.
                if (!log_as_typed.empty() && typed.has_parent_path() &&
                    !std::filesystem::is_directory(typed.parent_path(), ec))
                    std::fprintf(stderr, "tabulon %s: cannot create the log file %s: there is no folder %s\n", command,
                                 typed.c_str(), typed.parent_path().c_str());
                else
                    std::fprintf(stderr, "tabulon %s: %s\n", command,
                                 FailureText("cannot create the log file " + typed.string()).c_str());
                exit_code = 1;
                return false;
            }
            f.Close();
        }
        machine::TakeIOResult();
    }
    return true;
}

// Needs a request that ParseLinkRequest has filled with success. Returns false after printing the
// reason, and leaves the exit code to the caller.
bool WriteLinkFile(const LinkRequest& request) {
    auto bytes = keldar::BuildLinkFile(request.link);
    machine::DosFile f;
    machine::ClearHostFailure();
    // The steps run in this order and stop at the first failure. Close counts as well, since a
    // file that could not be closed properly cannot be reported as written.
    bool ok = f.Create(keldar::kLinkFileName) == machine::DosError::None && f.Write(bytes.data(), bytes.size()).ok() &&
              f.Close() == machine::DosError::None;
    machine::TakeIOResult();
    if (!ok)
        std::fprintf(stderr, "tabulon: %s\n",
                     FailureText(std::string("cannot write ") + keldar::kLinkFileName).c_str());
    return ok;
}

int LinkCommand(int argc, char** argv) {
    LinkRequest request;
    int exit_code = 0;
    // False does not always mean an error: after --help exit_code is 0, and it is passed on as it
    // is.
    if (!ParseLinkRequest(argc, argv, false, request, exit_code)) return exit_code;
    if (!WriteLinkFile(request)) return 1;
    std::printf("wrote %s for %s: %d independent, %d dependent variable(s)\n", keldar::kLinkFileName,
                request.link.DataFileName.c_str(), request.link.Independent.Count, request.link.Dependent.Count);
    // The variable numbers in the link are positions within this range, so another answer at
    // keldar's prompt could make them point at different columns.
    if (!request.worksheet_range.empty())
        std::printf("keldar will ask for the worksheet's range: answer %s, the range these numbers are for\n",
                    request.worksheet_range.c_str());
    return 0;
}

}  // namespace tabulon
