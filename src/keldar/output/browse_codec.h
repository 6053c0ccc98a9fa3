// The host's browse file encoding: runs of a few frequent characters, pairs of digits and signs
// packed into one byte, and an escape for control and high characters. Lines end in CR alone
// (LF is dropped). Each text is encoded on its own; a run or a pair never spans two texts.
// CompressLogLine writes it; DecodeBrowseText reads it back, for the browser and for tests.
#pragma once

#include <string>
#include <string_view>

namespace keldar {

// The encoding of t. A run longer than the count byte can hold (223) is split into runs of at
// most 223 characters; the result is not cut, so that no text is lost or split inside a code.
std::string CompressLogLine(std::string_view t);
void CompressLogLine(std::string_view t, std::string& encoded);  // into encoded (replaced)
// Into out, which has room for 2 * t.size() bytes; returns the number of bytes written.
std::size_t CompressLogLine(std::string_view t, char* out);

// The plain text of an encoded text, appended to plain. A code cut off at the end of the input
// (a run without its count, an escape without its character) yields nothing; bytes that the
// encoder never writes (9, 10, 255) stand for themselves.
void DecodeBrowseText(std::string_view encoded, std::string& plain);
std::string DecodeBrowseText(std::string_view encoded);

}  // namespace keldar
