// Runs the whole check and conversion on arbitrary bytes, as the command line
// does, and compares the outcome with the reference model: the bytes become
// in.im in a private folder and mmconv converts it. It must accept exactly
// the inputs the model accepts, and then print the model's report and write
// the model's converted file byte for byte; a refused input leaves no file,
// and no run leaves a temporary one.
//
// The working folder is the private one only while mmconv runs, so that
// libFuzzer's own relative paths (the corpus, artifacts) keep their meaning.
// The folder is removed when the process exits, and before any abort.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver.h"
#include "model.h"

namespace {

std::string g_folder;
int g_caller_folder = -1;

void remove_folder() {
  if (g_folder.empty()) return;
  for (const char* name : {"in.im", "SUN_in.im", "report.txt"})
    ::unlink((g_folder + "/" + name).c_str());
  ::rmdir(g_folder.c_str());
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "convert_fuzzer: %s\n", what);
  if (g_caller_folder >= 0) {
    [[maybe_unused]] const int ignored = ::fchdir(g_caller_folder);  // aborting anyway
  }
  remove_folder();
  std::abort();
}

void make_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mmconv-fuzz-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) fail("cannot make a private folder");
  g_folder = path;
  std::atexit(remove_folder);
  g_caller_folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_caller_folder < 0) fail("cannot open the working folder");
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

std::vector<std::uint8_t> read_all(const char* path) {
  std::vector<std::uint8_t> bytes;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return bytes;
  std::uint8_t buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(file);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* const sink = [] {
    make_folder();
    return std::fopen("/dev/null", "w");
  }();
  if (::chdir(g_folder.c_str()) != 0) fail("cannot enter the private folder");
  std::FILE* in = std::fopen("in.im", "wb");
  if (in == nullptr || std::fwrite(data, 1, size, in) != size || std::fclose(in) != 0)
    fail("cannot write in.im");

  // The report goes to a file, as mmconv writes it to a descriptor.
  std::FILE* out = std::fopen("report.txt", "w+");
  if (out == nullptr) fail("cannot create report.txt");
  const char* argv[] = {"mmconv", "in.im", nullptr};
  const int status = mmconv::run(2, argv, out, sink);
  std::fclose(out);
  const std::vector<std::uint8_t> report = read_all("report.txt");
  const std::string printed(report.begin(), report.end());
  ::unlink("report.txt");

  const model::Result expected = model::convert(std::vector<std::uint8_t>(data, data + size));
  const bool converted = ::access("SUN_in.im", F_OK) == 0;
  if (status != (expected.accepted ? mmconv::kExitConverted : mmconv::kExitFailed))
    fail("the exit status is not the model's");
  if (converted != expected.accepted) fail("a converted file where the model has none, or none");
  if (printed != "in.im\n" + expected.report) fail("the report is not the model's");
  if (converted && read_all("SUN_in.im") != expected.converted)
    fail("the converted file is not the model's");
  if (stray_files() != 0) fail("a stray file is left");
  ::unlink("SUN_in.im");
  if (::fchdir(g_caller_folder) != 0) fail("cannot return to the working folder");
  return 0;
}
