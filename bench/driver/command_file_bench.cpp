// Writing the command file from a system file, as the run cycle does for one dependent variable.
//   driver_command_file_bench make DIR CASES   writes DIR/BENCH.SYS (3 numeric variables)
//   driver_command_file_bench write DIR        writes DIR/KELDAR.VRX from it and prints
//                                              "seconds peak_kib"
// The two steps run as separate processes so that the peak memory is the writer's alone.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/globals.h"
#include "data/dictionary.h"
#include "data/sysfile_writer.h"
#include "driver/command_file.h"
#include "forms/forms_state.h"
#include "forms/settings.h"
#include "machine/dos.h"
#include "machine/session.h"

namespace {

// The highest resident memory of the process so far, or -1 if the entry is not found. It covers
// the setup too, not just the timed part.
long PeakKib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmHWM:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
        // Drops the rest of the line, so that the next word read is again the key at the start of
        // a line.
        std::getline(in, key);
    }
    return -1;
}

// Writes into the current folder, which main has already set to DIR.
int Make(long cases) {
    keldar::SystemFileWriter w;
    std::vector<keldar::SystemFileVariable> vars(3);
    // The order matters: Write refers to these variables by number, from 1 to 3.
    vars[0] = {"TIME", false, 8, 2};
    vars[1] = {"DOSE", false, 8, 3};
    vars[2] = {"RESPONSE", false, 10, 4};
    if (!w.Create("BENCH.SYS", vars)) {
        std::fprintf(stderr, "%s\n", w.Error().c_str());
        return 1;
    }
    std::vector<keldar::SystemFileWriter::Value> v(3);
    for (long i = 0; i < cases; ++i) {
        // The values follow from i alone, so the same count gives the same cases. Time runs from 0
        // to 249.75 and starts again every 1000 cases: i = 1000 has t = 0 and a response of 1000 +
        // 6 * 0.5123 = 1003.0738.
        double t = static_cast<double>(i % 1000) * 0.25;
        v[0].number = t;
        v[1].number = 0.125 * static_cast<double>(i % 17) + 0.001;
        v[2].number = 1000.0 * std::exp(-0.013 * t) + static_cast<double>(i % 7) * 0.5123;
        if (!w.AddCase(v)) {
            std::fprintf(stderr, "%s\n", w.Error().c_str());
            return 1;
        }
    }
    return w.Finish() ? 0 : 1;
}

int Write() {
    keldar::AllocateVariables();
    keldar::ResetDictionary();
    keldar::Dictionary.FileDir = "";
    keldar::Dictionary.FileName = "BENCH.SYS";
    keldar::OpenDataFile();
    if (!keldar::Dictionary.IsOpen) {
        std::fprintf(stderr, "cannot open BENCH.SYS\n");
        return 1;
    }
    keldar::InitialiseSettings();
    // TIME and DOSE must match names that Make wrote.
    keldar::FormFields[5].SetTextValue("A*EXP(-K*TIME)+B*DOSE");
    // Variable numbers count from 1: TIME and DOSE are independent, RESPONSE dependent.
    keldar::IndependentList.Count = 2;
    keldar::IndependentList.Numbers[0] = 1;
    keldar::IndependentList.Numbers[1] = 2;
    keldar::DependentList.Count = 1;
    keldar::DependentList.Numbers[0] = 3;
    keldar::CurrentDependent = 1;

    // Opening the system file and the settings stay outside the timing.
    auto start = std::chrono::steady_clock::now();
    machine::DosTextFile file(0);  // as the run cycle opens it
    file.Rewrite(keldar::kCommandFileName);
    keldar::WriteCommandFile(file);
    // Closing is timed too, so that output still held back at this point counts.
    file.Close();
    keldar::EndCaseReading();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f %ld\n", seconds, PeakKib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s make DIR CASES | write DIR\n", argv[0]);
        return 2;
    }
    // The later file names are relative, so this must come first. It throws if the folder does not
    // exist.
    std::filesystem::current_path(argv[2]);
    machine::MachineOptions options;
    options.use_terminal = false;
    // A count of 1 passes on the program name alone, keeping the benchmark's own arguments out.
    machine::StartMachine(1, argv, options);
    std::string mode = argv[1];
    if (mode == "make" && argc > 3) return Make(std::atol(argv[3]));
    if (mode == "write") return Write();
    return 2;
}
