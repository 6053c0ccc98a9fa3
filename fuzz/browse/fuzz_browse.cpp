// The browse file decoder on any bytes, and the encoder's round trip: whatever a text holds,
// decoding its encoding gives it back without its LF characters; and the decoder's output, encoded
// again, decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "output/browse_codec.h"

namespace {

std::string WithoutLineFeeds(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '\n') out += c;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const std::string plain = keldar::DecodeBrowseText(bytes);
    if (keldar::DecodeBrowseText(keldar::CompressLogLine(plain)) != WithoutLineFeeds(plain)) std::abort();

    const std::string encoded = keldar::CompressLogLine(bytes);
    if (encoded.find('\n') != std::string::npos) std::abort();
    if (keldar::DecodeBrowseText(encoded) != WithoutLineFeeds(bytes)) std::abort();
    return 0;
}
