/*
 * Writes text to a descriptor until none is left, and prints one-line complaints with the message
 * escaped.
 */
#include "output.h"

#include <unistd.h>

#include <cerrno>

namespace mmconv {

int write_all(int fd, std::string_view text, const FaultSeam* seam) {
  while (!text.empty()) {
    const ssize_t n =
        system_call(seam, Operation::report, [&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) return errno;
    // After 3 of 10 bytes are written, the next turn starts at the fourth.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void complain(std::FILE* err, const char* program, const std::string& message) {
  std::fprintf(err, "%s: %s\n", program, escaped(message).c_str());
}

}  // namespace mmconv
