// Runs the whole check and conversion on arbitrary bytes, as the command line
// does: the bytes become in.im in a private folder, mmconv converts it, and
// the outcome must be a complete converted file (status 1) or none at all
// (status 2), never a stray temporary file.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver.h"

namespace {

void enter_private_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mmconv-fuzz-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr || ::chdir(path.c_str()) != 0) std::abort();
}

// The names in the working folder other than in.im and SUN_in.im.
int stray_files() {
  int count = 0;
  DIR* dir = ::opendir(".");
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "in.im" && name != "SUN_in.im") ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* const sink = [] {
    enter_private_folder();
    return std::fopen("/dev/null", "w");
  }();
  std::FILE* in = std::fopen("in.im", "wb");
  if (in == nullptr || std::fwrite(data, 1, size, in) != size || std::fclose(in) != 0) std::abort();

  const char* argv[] = {"mmconv", "in.im", nullptr};
  const int status = mmconv::run(2, argv, sink, sink);
  const bool converted = ::access("SUN_in.im", F_OK) == 0;
  if (status != mmconv::kExitConverted && status != mmconv::kExitFailed) std::abort();
  if (converted != (status == mmconv::kExitConverted)) std::abort();
  if (stray_files() != 0) std::abort();
  ::unlink("SUN_in.im");
  return 0;
}
