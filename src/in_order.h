// Results that arrive in any order, handed on in the order of their tasks.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mmconv {

template <typename T>
class InOrder {
 public:
  void add(std::size_t index, T value) { waiting_.emplace(index, std::move(value)); }

  // Whether the next in order has arrived.
  bool next_ready() const { return waiting_.count(next_) != 0; }

  // The next in order, and those after it that have arrived, with their
  // indexes.
  std::vector<std::pair<std::size_t, T>> take() {
    std::vector<std::pair<std::size_t, T>> ready;
    for (auto found = waiting_.find(next_); found != waiting_.end();
         found = waiting_.find(++next_)) {
      ready.emplace_back(next_, std::move(found->second));
      waiting_.erase(found);
    }
    return ready;
  }

  // How many have been taken.
  std::size_t taken() const { return next_; }

 private:
  std::unordered_map<std::size_t, T> waiting_;
  std::size_t next_ = 0;
};

}  // namespace mmconv
