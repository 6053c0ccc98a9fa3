// Runs a fuzz target over every file of the folders or files given, for builds without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Each input is read whole and passed to the one target linked in, all in a single process, so a
// target's static state carries over between inputs and an abort ends the replay there.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

static void RunOne(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file gives size 0, and data() may then be null.
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

int main(int argc, char** argv) {
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) {
                    RunOne(e.path());
                    ++count;
                }
        } else if (std::filesystem::exists(p)) {
            // A path that does not exist is skipped and not counted.
            RunOne(p);
            ++count;
        }
    }
    std::printf("replayed %d inputs\n", count);
    return 0;
}
