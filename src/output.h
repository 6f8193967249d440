// What the programs say: text written whole to a descriptor, and the
// one-line complaint on standard error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "file.h"

namespace mmconv {

// Writes all of `text` to the descriptor `fd`, a write cut short or
// interrupted by a signal going on with what is left. Returns the errno
// value of a write that failed, or 0.
int write_all(int fd, std::string_view text, const FaultSeam* seam);

// One line on `err`: the program's name and `message`, escaped so that a
// file's name cannot break it.
void complain(std::FILE* err, const char* program, const std::string& message);

}  // namespace mmconv
