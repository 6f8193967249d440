#include "driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>

#include "conversion.h"
#include "conversion_state.h"
#include "converted_file.h"
#include "output.h"
#include "signals.h"

namespace mmconv {
namespace {

// Written to the stream's descriptor itself, so that a write interrupted
// by a signal is run again for what is left of it; stdio would give up.
void put(std::FILE* out, std::string_view text, const FaultSeam* seam) {
  if (std::fflush(out) != 0) throw Failure("write error", errno);
  if (const int error = write_all(::fileno(out), text, seam); error != 0)
    throw Failure("write error", error);
}

constexpr const char* kProgram = "mmconv";

void convert_argument(ConversionState& state, const std::string& argument, std::FILE* out,
                      const FaultSeam* seam) {
  put(out, argument + "\n", seam);
  state.input = open_input(argument, seam);
  const Version image = state.input.version();
  state.output_name = kConvertedPrefix + argument;
  try {
    state.output = ConvertedFile::prepare(state.output_name, argument, image, seam);
  } catch (const NoFolder& missing) {
    throw Failure(state.output_name,
                  missing.cause() + " (the converted file is named SUN_ + the argument)");
  }
  // Reported before the converted file exists: a closed pipe's SIGPIPE then
  // leaves nothing behind.
  convert(state, [&](const std::string& report) { put(out, report, seam); });
  state.output.commit();
}

// Says why the conversion of `argument` failed; where even that takes
// memory there is none of, says that memory ran out.
void say_failure(std::FILE* err, const std::string& argument, const std::exception& e) {
  try {
    complain(err, kProgram,
             dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? argument + ": out of memory"
                                                                : std::string(e.what()));
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "%s: out of memory\n", kProgram);
  }
}

}  // namespace

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err, const FaultSeam* seam) {
  if (argc < 2 || argv[1] == nullptr) {
    try {
      put(out, "Erreur pas d'argument\n", seam);
    } catch (const Failure& failure) {
      complain(err, kProgram, failure.what());
    }
    return kExitFailed;
  }
  const std::string argument = argv[1];
  ConversionState state;
  try {
    convert_argument(state, argument, out, seam);
    return kExitConverted;
  } catch (const std::exception& e) {
    say_failure(err, argument, e);
  }
  try {
    if (const std::string problem = state.output.discard(); !problem.empty())
      complain(err, kProgram, problem);
  } catch (const std::bad_alloc&) {  // removed all the same, unsaid, as the state ends
  }
  return kExitFailed;
}

int main_program(int argc, const char* const* argv, const FaultSeam* seam) {
  hold_standard_descriptors();
  handle_signals();
  return run(argc, argv, stdout, stderr, seam);
}

}  // namespace mmconv
