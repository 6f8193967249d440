#include "quick_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

namespace mmconv {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Status change times as coarse as this and finer than a second are FAT's,
// whose modification times come in steps of 2 seconds.
constexpr std::int64_t kFatChanges = kSecond / 100;

// The coarsest step that `t` is a whole number of, in nanoseconds: 2
// seconds, 1 second, or a power of ten down to 1 nanosecond.
std::int64_t step_of(const Time& t) {
  if (t.nanoseconds == 0) return t.seconds % 2 == 0 ? 2 * kSecond : kSecond;
  std::int64_t step = kSecond / 10;
  while (step > 1 && t.nanoseconds % step != 0) step /= 10;
  return step;
}

}  // namespace

bool same_time(const Time& copy, const Time& copy_changed, const Time& image) {
  if (copy == image) return true;
  // The step of the file system's own time bounds the step of the copy's.
  // FAT keeps its status change times in steps of 10 ms, and none at all
  // once the file is read again from the disk: it shows its modification
  // time then.
  const std::int64_t changes = step_of(copy_changed);
  std::int64_t most = changes;
  if (copy_changed == copy || (changes >= kFatChanges && changes < kSecond)) {
    most = 2 * kSecond;
  } else if (changes >= kSecond) {
    most = kSecond;
  }
  const std::int64_t step = std::min(step_of(copy), most);
  // Cut down or rounded to the step, the image's time is less than a step
  // from the copy's. The difference of the seconds is taken unsigned, where
  // it cannot overflow.
  const Time& earlier = std::min(copy, image);
  const Time& later = std::max(copy, image);
  const std::uint64_t seconds =
      static_cast<std::uint64_t>(later.seconds) - static_cast<std::uint64_t>(earlier.seconds);
  if (seconds > 2) return false;
  const std::int64_t gap =
      static_cast<std::int64_t>(seconds) * kSecond + later.nanoseconds - earlier.nanoseconds;
  return gap < step;
}

bool copy_is_up_to_date(int folder, const std::string& name, const Version& image,
                        const std::function<std::uint64_t()>& converted_length,
                        const FaultSeam* seam) {
  struct stat st {};
  if (system_call(seam, Operation::status,
                  [&] { return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return false;
  }
  if (!S_ISREG(st.st_mode) || !same_time(time_of(st.st_mtim), time_of(st.st_ctim), image.modified))
    return false;
  return converted_length() == static_cast<std::uint64_t>(st.st_size);
}

void stamp_copy(const ConvertedFile& copy, const Version& image, const FaultSeam* /*seam*/) {
  copy.set_modified(image.modified);
}

}  // namespace mmconv
