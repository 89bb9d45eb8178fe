// Unpacking ustar archives, from a file or from memory, into the current
// directory or a given one. Only regular files and directories are made, and
// nothing is ever written outside the extraction directory.
#pragma once

#include <string>

#include "zlb/untar/error.h"

namespace zlb::untar {

// Each throws zlb::untar::error ("cannot open tar file", "no memory",
// "invalid header checksum", "error writing file"); what was extracted
// before stays. An empty directory means the current one; a directory that
// cannot be entered extracts nothing.
void from_file(char const* archive);
void from_memory(void const* data, unsigned long size);
void from_file(std::string const& directory, char const* archive);
void from_memory(std::string const& directory, void const* data, unsigned long size);

}  // namespace zlb::untar
