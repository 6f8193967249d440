// Threads that can have no memory. Every allocation of this program goes
// through the operator new below, which fails on every thread but the one
// that starved the others: a batch or a check whose threads cannot have
// one byte ends with one line naming the cause, said by the thread that
// waits for them, and exit status 2, never by an abort; and no hidden file
// is left behind. And every start of a thread goes through the
// pthread_create below, after which the starting thread's next
// allocation can be made to fail: a thread that cannot be started for
// want of memory ends the run as cleanly, or leaves it fewer workers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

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
// Threads to start before g_fed's next allocation fails; 0: none fails.
std::atomic<int> g_starts_left{0};
std::atomic<bool> g_fail_next{false};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const int result = create(thread, attributes, start, argument);
  if (result == 0 && g_starts_left.load() > 0 && --g_starts_left == 0) g_fail_next = true;
  return result;
}

void* operator new(std::size_t size) {
  if (g_starved.load(std::memory_order_relaxed) && std::this_thread::get_id() != g_fed)
    throw std::bad_alloc();
  if (g_fail_next.load(std::memory_order_relaxed) && std::this_thread::get_id() == g_fed &&
      g_fail_next.exchange(false))
    throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// The library's operator new[] comes here, and its operator delete frees
// what malloc gave.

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
  ::alarm(60);  // a run that hangs dies, and is seen to
  if (converted_before) {
    const char* const convert[] = {"mmconv-tree", "data"};
    if (mmconv::tree_program(2, convert) != 0) std::_Exit(99);
  }
  const int status = starved(args);
  std::_Exit(status == 2 && hidden_files("SUN_data") == 0 ? 0 : 98);
}

// A tree of four small images in data/.
void write_data() {
  fs::create_directories("data/d");
  for (const char* name : {"data/a.im", "data/d/b.im", "data/d/c.im", "data/e.im"})
    fixture::write_image(name, fixture::single_plane(8, 8));
}

// Runs mmconv-tree on data, the allocation after the start of its
// `starts`-th thread failing; ends this process: 0 where that run ended
// with status 0 (fewer workers) or 2 and left no hidden file.
[[noreturn]] void run_failing_after_start(int starts) {
  ::alarm(60);  // a run that hangs dies, and is seen to
  const char* const args[] = {"mmconv-tree", "-j", "2", "data"};
  g_fed = std::this_thread::get_id();
  g_starts_left = starts;
  const int status = mmconv::tree_program(4, args);
  std::_Exit((status == 0 || status == 2) && hidden_files("SUN_data") == 0 ? 0 : 98);
}

TEST(StarvedThreads, AThreadThatCannotBeStartedForWantOfMemory) {
  testing_support::WorkDir dir;
  write_data();
  // The signal thread, the syncing and naming threads, two workers: the
  // allocation after each.
  for (int starts = 1; starts <= 5; ++starts) {
    SCOPED_TRACE(starts);
    fs::remove_all("SUN_data");
    EXPECT_EXIT(run_failing_after_start(starts), testing::ExitedWithCode(0), "");
  }
}

TEST(StarvedThreads, EndTheRunWithTheCauseNeverAnAbort) {
  testing_support::WorkDir dir;
  write_data();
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
