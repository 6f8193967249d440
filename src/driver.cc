#include "driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "conversion_state.h"
#include "header.h"
#include "pixels.h"

namespace mmconv {
namespace {

// Removes the temporary converted file unless the run renamed it.
struct PendingFile {
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!name.empty()) ::unlink(name.c_str());
  }
  std::string name;
};

void put(std::FILE* out, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0)
    throw Failure("write error", std::strerror(errno));
}

void convert(const std::string& argument, std::FILE* out, const FaultSeam* seam) {
  put(out, argument + "\n");
  ConversionState state;
  state.input = open_input(argument, seam);
  const std::vector<std::uint8_t> image_header = read_header(state);

  std::string report;
  const std::vector<std::uint8_t> converted = convert_header(state, image_header, report);
  // Reported before the converted file exists: a closed pipe's SIGPIPE then
  // leaves nothing behind.
  put(out, report);

  state.output_name = "SUN_" + argument;
  PendingFile pending;
  state.output = create_beside(state.output_name, pending.name, seam);
  // Exactly the converted file's length: one past the last byte written.
  state.output.reserve(std::max(std::uint64_t{converted.size()}, pixel_block_end(state)));
  state.output.write_at(0, converted);
  convert_pixels(state);

  state.input.close();
  state.output.close();
  if (pending_signal() != 0) throw Interrupted{};
  rename_file(pending.name, state.output_name, seam);
  pending.name.clear();
}

// With a standard descriptor closed, the next file opened would take its
// number and the report could land in the converted file. A read-only
// /dev/null holds the place, so writing there fails as writing to a closed
// descriptor does.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int held = ::open("/dev/null", O_RDONLY);
      if (held >= 0 && held != fd) ::close(held);
    }
  }
}

}  // namespace

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err, const FaultSeam* seam) {
  try {
    if (argc < 2 || argv[1] == nullptr) {
      put(out, "Erreur pas d'argument\n");
      return kExitFailed;
    }
    convert(argv[1], out, seam);
    return kExitConverted;
  } catch (const Interrupted&) {
    return kExitFailed;
  } catch (const std::exception& e) {
    std::fprintf(err, "mmconv: %s\n", e.what());
    return kExitFailed;
  }
}

int main_program(int argc, const char* const* argv, const FaultSeam* seam) {
  hold_standard_descriptors();
  catch_interrupts();
  const int status = run(argc, argv, stdout, stderr, seam);
  if (const int signo = pending_signal(); signo != 0) {
    std::signal(signo, SIG_DFL);
    std::raise(signo);
  }
  return status;
}

}  // namespace mmconv
