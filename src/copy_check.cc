#include "copy_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "converted_tree.h"
#include "header.h"
#include "pixels.h"

namespace mmconv {
namespace {

// The conversion's own chunks, for the same reason: few system calls, and
// both chunks in the processor's cache while they are compared.
struct alignas(kPageSize) Chunks {
  std::uint8_t expected[kChunkSize];
  std::uint8_t copy[kChunkSize];
};

Comparison differs(const std::string& why) { return {Verdict::differs, "differs" + why}; }

// Fills `bytes` from the copy open as `fd` from `offset` on, as far as the
// copy goes: returns the count read, short only at its end.
std::size_t read_copy(int fd, const std::string& shown, std::uint64_t offset,
                      std::span<std::uint8_t> bytes, const FaultSeam* seam) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = system_call(seam, Operation::read, [&] {
      return ::pread(fd, bytes.data() + done, bytes.size() - done,
                     static_cast<off_t>(offset + done));
    });
    if (n < 0) throw Failure(shown, errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

struct Closing {
  int fd;
  ~Closing() { ::close(fd); }
};

}  // namespace

Expected expect(const std::string& image, const FaultSeam* seam) {
  Expected expected;
  expected.state.input = open_input(image, seam);
  std::string report;
  expected.header = convert_header(expected.state, read_header(expected.state), report);
  return expected;
}

Comparison compare_copy(Expected& image, int folder, const std::string& name,
                        const std::string& shown, const FaultSeam* seam) {
  ConversionState& state = image.state;
  const std::vector<std::uint8_t>& header = image.header;
  if (folder < 0) return {Verdict::missing, "missing"};
  // Looked at before it is opened: a link is not followed, and opening a
  // FIFO or a device could wait or act.
  struct stat st {};
  if (system_call(seam, Operation::status,
                  [&] { return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno == ENOENT) return {Verdict::missing, "missing"};
    throw Failure(shown, errno);
  }
  if (S_ISLNK(st.st_mode)) return differs(std::string(": ") + kLinkNotFollowed);
  if (S_ISDIR(st.st_mode)) return differs(": a folder");
  if (!S_ISREG(st.st_mode)) return differs(": not a regular file");
  const int fd = system_call(seam, Operation::open, [&] {
    return ::openat(folder, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0 && errno == ELOOP) return differs(std::string(": ") + kLinkNotFollowed);
  if (fd < 0) throw Failure(shown, errno);
  const Closing closing{fd};
  // The name may have been given to something else in between.
  if (system_call(seam, Operation::status, [&] { return ::fstat(fd, &st); }) != 0)
    throw Failure(shown, errno);
  if (!S_ISREG(st.st_mode)) return differs(": not a regular file");

  const auto copy_length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t length = converted_size(state);
  const std::uint64_t start = state.header_size;
  const std::uint64_t block = pixel_block_size(state);
  const std::uint64_t block_end = start + block;
  const auto at_byte = [](std::uint64_t at) { return " at byte " + std::to_string(at); };
  const auto ends = [&](std::uint64_t at) {
    return differs(at_byte(at) + ", where the copy ends (" + std::to_string(length) +
                   " bytes expected)");
  };
  // One pair of chunks for each thread, kept, as the conversion keeps its one.
  thread_local const std::unique_ptr<Chunks> chunks(new Chunks);
  state.input.advise_sequential(block);
  for (std::uint64_t at = 0; at < std::min(length, copy_length);) {
    const std::uint64_t end = std::min(chunk_end(at, start), length);
    const std::span<std::uint8_t> expected(chunks->expected, static_cast<std::size_t>(end - at));
    // What the conversion writes there, in its order: the header, the
    // pixels over it, zeros where it writes nothing.
    const std::uint64_t pixels_from = std::clamp(start, at, end);
    const std::uint64_t pixels_to = block == 0 ? pixels_from : std::clamp(block_end, at, end);
    std::fill(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(pixels_from - at),
              0);
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(pixels_to - at), expected.end(), 0);
    if (at < header.size()) {
      const auto part = std::span(header).subspan(
          static_cast<std::size_t>(at),
          static_cast<std::size_t>(std::min<std::uint64_t>(end, header.size()) - at));
      std::copy(part.begin(), part.end(), expected.begin());
    }
    if (pixels_to > pixels_from) {
      const std::span<std::uint8_t> pixels =
          expected.subspan(static_cast<std::size_t>(pixels_from - at),
                           static_cast<std::size_t>(pixels_to - pixels_from));
      state.input.read_at(pixels_from, pixels);
      swap_pixels(pixels);
    }
    const std::span<const std::uint8_t> copy(
        chunks->copy,
        read_copy(
            fd, shown, at,
            std::span(chunks->copy, static_cast<std::size_t>(std::min(end, copy_length) - at)),
            seam));
    if (std::memcmp(copy.data(), expected.data(), copy.size()) != 0) {
      const auto first = std::mismatch(copy.begin(), copy.end(), expected.begin()).first;
      return differs(at_byte(at + static_cast<std::uint64_t>(first - copy.begin())));
    }
    if (copy.size() < expected.size()) return ends(at + copy.size());
    at = end;
  }
  if (copy_length < length) return ends(copy_length);
  if (copy_length > length) {
    return differs(at_byte(length) + ", where the conversion ends (the copy has " +
                   std::to_string(copy_length) + " bytes)");
  }
  return {};
}

}  // namespace mmconv
