// Files by their names on the host: the command file opened for reading, and the files curvax
// writes under names of its own (the listing, the plot images).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace curvax::system {

// The file opened for reading; null with the reason ("is a folder", "no such file or
// directory").
std::FILE* OpenForReading(const std::string& path, std::string& reason);

// The size of an open file that can be read anywhere (a regular file), or false for one that can
// only be read in order (a pipe, a terminal, a device).
bool SizeIfReadableAnywhere(std::FILE* file, std::uint64_t* size);
// Up to `n` bytes at `offset` of an open file that can be read anywhere, into `to`: the number
// read, fewer at the file's end or where it cannot be read. Safe from several threads at once (the
// file's position stays where it is).
std::size_t ReadAt(std::FILE* file, std::uint64_t offset, char* to, std::size_t n);

// Writes bytes to a file under a name the program chose (the listing, the plot images): a new
// file is made under a private name beside it and then takes the name's place, so that a link
// planted under the name is replaced, never written through, and a reader never sees half a file.
// A read-only file of that name is refused. On failure error says why ("cannot create X: ...").
bool WriteFileAnew(const std::string& path, const std::string& bytes, std::string* error);

// Writes the `count` texts of `parts` one after the other as the file `path`, with no allocation,
// for when memory has run out; false when the file cannot be written. Like every file under a
// name of curvax's own, never through a link planted under the name: the link goes, and the open
// refuses to follow one put there meanwhile.
bool WriteBareFile(const char* path, const char* const* parts, std::size_t count);

}  // namespace curvax::system
