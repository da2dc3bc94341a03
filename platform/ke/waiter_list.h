#pragma once

#include <cassert>
#include <cstddef>

namespace tk {

// The first-in first-out list of a wait: each waiter lives on the stack of the context that
// waits, for as long as it waits, and links the list through its own `next`, so that neither
// an object that can be waited on nor a wait allocates anything.
template <class Waiter>
class WaiterList {
public:
  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  bool Empty() const { return first_ == nullptr; }
  std::size_t Size() const { return size_; }
  Waiter& Front() const {
    assert(first_ != nullptr && "no waiter");
    return *first_;
  }

  void PushBack(Waiter& waiter) {
    waiter.next = nullptr;
    if (last_ == nullptr)
      first_ = &waiter;
    else
      last_->next = &waiter;
    last_ = &waiter;
    ++size_;
  }

  Waiter& PopFront() {
    Waiter& waiter = Front();
    first_ = waiter.next;
    if (first_ == nullptr)
      last_ = nullptr;
    --size_;
    return waiter;
  }

  // Takes the waiter off the list wherever it is; false when it is not on it.
  bool Remove(Waiter& waiter) {
    Waiter* before = nullptr;
    for (Waiter* at = first_; at != nullptr; before = at, at = at->next) {
      if (at != &waiter)
        continue;
      (before == nullptr ? first_ : before->next) = waiter.next;
      if (last_ == &waiter)
        last_ = before;
      --size_;
      return true;
    }
    return false;
  }

private:
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace tk
