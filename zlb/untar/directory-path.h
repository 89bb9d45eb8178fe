// Creating the directories of an entry path below the extraction directory,
// one component at a time and never through a symbolic link.
#pragma once

#include <string>

namespace zlb::untar {

// Walks the "/"-separated components of path (a relative path without ".."
// components) below the directory open as base, creating those that are
// missing. Problems are reported on standard output. Returns a descriptor of
// the last directory (opened with O_PATH; the caller closes it), or -1 when
// the path could not be completed.
int make_directories(int base, std::string const& path);

}  // namespace zlb::untar
