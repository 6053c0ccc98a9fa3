// The terminal input decoder on arbitrary bytes. Besides not crashing: the keys must not depend
// on how the bytes were split into reads, no key is a bare 0 (that would start an extended key),
// every mouse press lies on a real cell, and a timeout always leaves the decoder clean.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "terminal/input_decoder.h"

using machine::terminal::InputDecoder;
using machine::terminal::InputEvent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool utf8 = data[0] & 1;
    const std::size_t split = size > 1 ? data[0] % size : 0;
    ++data;
    --size;

    InputDecoder whole(utf8), pieces(utf8);
    std::vector<InputEvent> a, b;
    whole.Feed(data, size, a);
    pieces.Feed(data, split < size ? split : size, b);
    if (split < size) pieces.Feed(data + split, size - split, b);
    if (a != b || whole.Pending() != pieces.Pending()) std::abort();
    whole.Timeout(a);
    if (whole.Pending()) std::abort();
    for (const InputEvent& e : a) {
        if (e.kind == InputEvent::Kind::Key && e.code == 0) std::abort();
        if (e.kind == InputEvent::Kind::MousePress && (e.column < 1 || e.row < 1 || e.button < 0 || e.button > 2))
            std::abort();
    }
    return 0;
}
