// curvax FILE: fits the model of the command file FILE and leaves the listing KELDAR.LST in the
// current directory. Exit code 0 when the run completed, 1 on a fatal error in the command file
// or its data (the listing says which), 2 when nothing could be fitted, 3 on a usage error or
// when the listing cannot be written.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/session.h"
#include "app/terminal.h"
#include "listing/listing.h"
#include "plot/png_plot.h"

int main(int argc, char** argv) {
    const char* kListing = "KELDAR.LST";
    if (argc != 2) {
        std::fprintf(stderr, "usage: curvax COMMAND-FILE\n  fits the model of COMMAND-FILE and writes the listing %s\n", kListing);
        return 3;
    }
    std::string name = argv[1];
    std::string path = curvax::app::HostPath(name);
    std::ifstream in(path, std::ios::binary);
    curvax::app::SessionResult result;
    if (!in) {
        curvax::listing::Listing l;
        l.Line("CURVAX  Nonlinear least-squares regression");
        l.Line();
        l.Wrap("ERROR: the command file " + name + " cannot be read.");
        result.listing = l.lines();
        result.exit_code = 1;
    } else {
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto screen = curvax::app::OpenTerminalScreen();
        curvax::app::SessionOptions options;
        options.command_name = name;
        options.screen = screen.get();
        result = curvax::app::RunSession(content, options);
        if (screen) screen->Print(std::string("CURVAX: the listing is in ") + kListing + "\n");
    }
    curvax::plot::ReleaseFontCaches();
    curvax::listing::Listing out;
    out.Lines(result.listing);
    std::string error;
    if (!out.WriteTo(kListing, &error)) {
        std::fprintf(stderr, "curvax: %s\n", error.c_str());
        return 3;
    }
    if (result.exit_code == 1) std::fprintf(stderr, "curvax: errors in %s; see %s\n", name.c_str(), kListing);
    return result.exit_code;
}
