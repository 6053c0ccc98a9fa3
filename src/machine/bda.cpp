/*
 * Hands out one static byte block, zeroed at start, that callers share.
 */
#include "machine/bda.h"

namespace machine {
namespace {
std::uint8_t g_area[kInterAppBytes];
}  // namespace
std::uint8_t* InterAppArea() { return g_area; }
}  // namespace machine
