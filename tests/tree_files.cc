/*
 * Builds input trees on disk for tests, inspects what a run left there, and can run the tree
 * program in a forked child. The makers create parent folders before writing, so a test can name
 * nested paths in any order. Relative paths resolve against the current folder, so a test must be
 * in its working folder first.
 */
#include "tree_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "model.h"
#include "test_support.h"
#include "tree_driver.h"

namespace tree_files {

namespace fs = std::filesystem;

void folders_of(const std::string& path) {
  // A bare name such as x.im has an empty parent, and there is nothing to make.
  if (const fs::path parent = fs::path(path).parent_path(); !parent.empty())
    fs::create_directories(parent);
}

void image(const std::string& path, const fixture::Image& image) {
  folders_of(path);
  fixture::write_image(path, image);
}

void file(const std::string& path, const Bytes& bytes) {
  folders_of(path);
  testing_support::write_file(path, bytes);
}

void broken(const std::string& path) {
  Bytes bytes = fixture::image_bytes(fixture::sample());
  bytes.resize(2000);
  file(path, bytes);
}

void link(const std::string& target, const std::string& path) {
  folders_of(path);
  fs::create_symlink(target, path);
}

Names files_below(const std::string& top) {
  Names names;
  // A top that is missing, a plain file or itself a link gives an empty set, where the iterator
  // could throw or follow the link.
  if (!fs::is_directory(fs::symlink_status(top))) return names;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (fs::is_regular_file(entry.symlink_status())) names.insert(entry.path().string());
  }
  return names;
}

Names named_below(const std::string& prefix) {
  Names names;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    // Searching from position 0 matches only at the start of the name. Paths come back with a
    // leading "./", as the walk starts at ".".
    if (entry.path().filename().string().rfind(prefix, 0) == 0) names.insert(entry.path().string());
  }
  return names;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  // A final line break adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

bool comes(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the final sleep: 3000 rounds of 20 ms make the minute.
  return condition();
}

bool holds(const std::string& path, const Bytes& bytes) {
  return testing_support::exists(path) && testing_support::read_file(path) == bytes;
}

Bytes converted(const std::string& image_path) {
  return model::convert(testing_support::read_file(image_path)).converted;
}

testing_support::Outcome run_tree_in_process(const testing_support::WorkDir& dir,
                                             const std::vector<std::string>& args,
                                             const mmconv::FaultSeam& seam) {
  const std::string out = dir.side_file("in-process.out");
  const std::string err = dir.side_file("in-process.err");
  // Output still buffered at the fork would be copied into the child, which could write it again
  // into its own files.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  // The child leaves through _exit, so it never returns into the test runner or runs its exit
  // handlers.
  if (pid == 0) {
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 2);
    std::vector<const char*> argv = {"mmconv-tree"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    // The closing null is not counted in argc: one argument makes three entries and an argc of 2.
    argv.push_back(nullptr);
    ::_exit(mmconv::tree_program(static_cast<int>(argv.size() - 1), argv.data(), &seam));
  }
  testing_support::Outcome outcome;
  // The files are read only once the child has ended, when its output is complete.
  outcome.status = testing_support::wait_for(pid);
  outcome.out = text(testing_support::read_file(out));
  outcome.err = text(testing_support::read_file(err));
  return outcome;
}

}  // namespace tree_files
