// Threads that can have no memory. Every allocation of this program goes
// through the operator new below, which fails on every thread but the one
// that starved the others: a batch or a check whose threads cannot have
// one byte ends with one line naming the cause, said by the thread that
// waits for them, and exit status 2, never by an abort; and no hidden file
// is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "image_fixture.h"
#include "test_support.h"
#include "tree_driver.h"

namespace {

std::atomic<bool> g_starved{false};
std::thread::id g_fed;  // the one thread that may allocate while starved

}  // namespace

void* operator new(std::size_t size) {
  if (g_starved.load(std::memory_order_relaxed) && std::this_thread::get_id() != g_fed)
    throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

namespace fs = std::filesystem;

// Runs mmconv-tree with `args`, the threads it starts starved.
int starved(std::vector<const char*> args) {
  args.insert(args.begin(), "mmconv-tree");
  g_fed = std::this_thread::get_id();
  g_starved = true;
  const int status = mmconv::tree_program(static_cast<int>(args.size()), args.data());
  g_starved = false;
  return status;
}

int hidden_files(const std::string& folder) {
  int found = 0;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".mmconv-", 0) == 0) ++found;
  }
  return found;
}

// Converts data first where `converted_before`, then runs mmconv-tree
// with `args` starved; ends this process: 0 where that run ended with
// status 2 and left no hidden file.
[[noreturn]] void run_starved(bool converted_before, const std::vector<const char*>& args) {
  if (converted_before) {
    const char* const convert[] = {"mmconv-tree", "data"};
    if (mmconv::tree_program(2, convert) != 0) std::_Exit(99);
  }
  const int status = starved(args);
  std::_Exit(status == 2 && hidden_files("SUN_data") == 0 ? 0 : 98);
}

TEST(StarvedThreads, EndTheRunWithTheCauseNeverAnAbort) {
  testing_support::WorkDir dir;
  fs::create_directories("data/d");
  for (const char* name : {"data/a.im", "data/d/b.im", "data/d/c.im", "data/e.im"})
    fixture::write_image(name, fixture::single_plane(8, 8));
  const struct {
    const char* label;
    bool converted_before;
    std::vector<const char*> args;
    const char* said;
  } cases[] = {
      {"a batch", false, {"-j", "2", "data"}, "mmconv-tree: the batch stopped: out of memory"},
      {"a check",
       true,
       {"--check", "-j", "2", "data"},
       "mmconv-tree: the check stopped: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all("SUN_data");
    // In a process of its own: an abort is seen as one, and the starving
    // of this process's threads stays there.
    EXPECT_EXIT(run_starved(c.converted_before, c.args), testing::ExitedWithCode(0), c.said);
  }
}

}  // namespace
