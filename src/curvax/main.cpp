// curvax FILE: fits the model of the command file FILE and leaves the listing KELDAR.LST in the
// current directory. Exit code 0 when the run completed, 1 on a fatal error in the command file
// or its data, or when it cannot be read (the listing says which), 2 when nothing could be
// fitted, 3 on a usage error or when the listing cannot be written, 4 when the run stopped on a
// failure of its own (not enough memory, an internal error; the listing says which).
//
// The program never aborts: every failure ends with a listing that says what went wrong.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "app/session.h"
#include "app/terminal.h"
#include "listing/listing.h"
#include "plot/png_plot.h"
#include "system/files.h"

namespace {

constexpr const char* kListing = "KELDAR.LST";
constexpr const char* kHeading = "CURVAX  Nonlinear least-squares regression";
constexpr int kExitBadInput = 1;
constexpr int kExitNoListing = 3;
constexpr int kExitOwnFailure = 4;

// Held from the start and given back when memory runs out, so that the listing that says so can
// still be built and written.
char* g_reserve = nullptr;
constexpr std::size_t kReserveBytes = 1 << 20;

void GiveBackReserve() {
    delete[] g_reserve;
    g_reserve = nullptr;
}

// Writes a listing of a few lines with no allocation; false when the file cannot be written.
bool WriteBareListing(const char* message) {
    const char* const parts[] = {kHeading, "\r\n\r\nERROR: ", message, "\r\n"};
    return curvax::system::WriteBareFile(kListing, parts, std::size(parts));
}

// The last resort, for an exception that cannot reach main (a worker thread, a destructor): a
// listing with what is known, and the program's own failure code.
[[noreturn]] void OnTerminate() {
    GiveBackReserve();
    const char* message = "the run stopped on an internal error.";
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
            message = "not enough memory; the run stopped.";
        } catch (...) {
        }
    }
    bool written = WriteBareListing(message);
    std::fprintf(stderr, "curvax: %s%s\n", message, written ? "" : " The listing cannot be written.");
    std::_Exit(written ? kExitOwnFailure : kExitNoListing);
}

// The cases that follow the DATA line of the file: what a run needs memory for, to say in the
// listing. Read in small blocks, so that it works when memory has run out.
std::size_t CountCases(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::size_t cases = 0;
    bool in_data = false, line_has_text = false;
    std::string head;  // the start of the current line, while the DATA line is looked for
    char buf[1 << 16];
    std::size_t n;
    auto end_line = [&] {
        if (in_data) {
            cases += line_has_text;
        } else {
            std::size_t b = head.find_first_not_of(" \t");
            std::size_t e = head.find_last_not_of(" \t\r");
            if (b != std::string::npos && e - b == 3) {
                std::string word = head.substr(b, 4);
                for (char& c : word) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
                in_data = word == "DATA";
            }
        }
        head.clear();
        line_has_text = false;
    };
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        for (std::size_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\n') {
                end_line();
            } else if (in_data) {
                line_has_text = line_has_text || (c != ' ' && c != '\t' && c != '\r');
            } else if (head.size() < 16) {
                head += c;
            }
        }
    }
    if (in_data ? line_has_text : !head.empty()) end_line();
    std::fclose(f);
    return cases;
}

std::vector<std::string> ErrorListing(const std::string& message) {
    curvax::listing::Listing l;
    l.Line(kHeading);
    l.Line();
    l.Wrap("ERROR: " + message);
    return l.lines();
}

// Where a run stopped before it began (exit code 1) or on its own failure (4), for the listing.
struct Stop {
    std::string message;
    int exit_code = kExitOwnFailure;
};

curvax::app::SessionResult Run(const std::string& name) {
    std::string reason;
    std::FILE* file = curvax::system::OpenForReading(curvax::app::HostPath(name), reason);
    if (!file) throw Stop{"cannot read " + name + ": " + reason + ".", kExitBadInput};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
    auto screen = curvax::app::OpenTerminalScreen();
    curvax::app::SessionOptions options;
    options.command_name = name;
    options.screen = screen.get();
    curvax::app::SessionResult result = curvax::app::RunSession(file, options);
    if (screen) screen->Print(std::string("CURVAX: the listing is in ") + kListing + "\n");
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(OnTerminate);
    g_reserve = new char[kReserveBytes];
    if (argc != 2) {
        std::fprintf(stderr, "usage: curvax COMMAND-FILE\n  fits the model of COMMAND-FILE and writes the listing %s\n",
                     kListing);
        return kExitNoListing;
    }
    const std::string name = argv[1];
    curvax::app::SessionResult result;
    std::string stop;
    int stop_code = kExitOwnFailure;
    try {
        result = Run(name);
    } catch (const std::bad_alloc&) {
        GiveBackReserve();
        result = {};
        const std::size_t cases = CountCases(curvax::app::HostPath(name));
        stop = "not enough memory for " + std::to_string(cases) + (cases == 1 ? " case." : " cases.");
    } catch (const Stop& s) {
        stop = s.message;
        stop_code = s.exit_code;
    } catch (const std::exception& e) {
        stop = std::string("the run stopped on an internal error: ") + e.what() + ".";
    } catch (...) {
        stop = "the run stopped on an internal error.";
    }
    if (!stop.empty()) {
        GiveBackReserve();
        result = {};
        result.listing = ErrorListing(stop);
        result.exit_code = stop_code;
    }
    curvax::plot::ReleaseFontCaches();
    std::string error;
    bool written = false;
    try {
        curvax::listing::Listing out;
        out.Lines(result.listing);
        written = out.WriteTo(kListing, &error);
    } catch (const std::bad_alloc&) {
        GiveBackReserve();
        result.listing.clear();
        written = WriteBareListing("not enough memory to write the listing.");
        if (written)
            result.exit_code = kExitOwnFailure, stop = "not enough memory to write the listing.";
        else
            error = std::string("cannot write ") + kListing;
    }
    if (!written) {
        std::fprintf(stderr, "curvax: %s\n", error.c_str());
        return kExitNoListing;
    }
    if (!stop.empty())
        std::fprintf(stderr, "curvax: %s See %s\n", stop.c_str(), kListing);
    else if (result.exit_code == kExitBadInput)
        std::fprintf(stderr, "curvax: errors in %s; see %s\n", name.c_str(), kListing);
    GiveBackReserve();
    return result.exit_code;
}
