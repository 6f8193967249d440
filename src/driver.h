// The command line: one argument, the image file's name.
#pragma once

#include <cstdio>

#include "file.h"

namespace mmconv {

inline constexpr int kExitConverted = 1;
inline constexpr int kExitFailed = 2;

// Converts the file named by argv[1] into "SUN_" + argv[1]; further
// arguments are ignored. The echo and the report go to `out`, one line per
// failure to `err`. The converted file appears, complete and durable, only
// when the run succeeds. Returns the exit status.
int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err,
        const FaultSeam* seam = nullptr);

// The program around `run`: keeps the standard streams' descriptors taken
// and lets a signal end the run cleanly.
int main_program(int argc, const char* const* argv, const FaultSeam* seam = nullptr);

}  // namespace mmconv
