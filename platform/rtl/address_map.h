// A hash table from the address of a kernel object to a small value (the record's pointer, or
// a record of a few words), for the tables the kernel looks an object up in on every service
// call: requests, MDLs, device objects, the verifier's initialised objects. The entries live in
// one array, found by open addressing with linear probing, so a look-up reads the one or two
// cache lines where its address hashes to and no chain of nodes: with a thousand requests in
// flight, a node-based table costs a miss for the bucket and another for the node on every call.
//
// A removed entry leaves a marker that look-ups step over and an insertion reuses, so a value
// stays where it is until the next insertion; only an insertion may move the values (when it
// grows the array or sweeps out the markers), which invalidates what Find returned before it.
// Address 0 and the all-ones address are never keys: they mark empty and removed entries.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tk {

template <class Value>
class AddressMap {
public:
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  Value* Find(const void* address) {
    const std::size_t index = IndexOf(Key(address));
    return index == kNone ? nullptr : &entries_[index].value;
  }
  const Value* Find(const void* address) const {
    return const_cast<AddressMap*>(this)->Find(address);
  }

  // False, changing nothing, when the address is a key already.
  bool Insert(const void* address, Value value) {
    const std::uintptr_t key = Key(address);
    assert(key != kEmpty && key != kRemoved && "an object's address is a key");
    if (Find(address) != nullptr)
      return false;
    // At most half the entries are in use or removed, so that probes stay short and every
    // look-up meets an empty entry.
    if (2 * (live_ + removed_ + 1) > entries_.size())
      Rebuild(2 * (live_ + 1) > entries_.size() / 2 ? 2 * entries_.size() : entries_.size());
    std::size_t index = Home(key);
    while (entries_[index].key != kEmpty && entries_[index].key != kRemoved)
      index = Next(index);
    if (entries_[index].key == kRemoved)
      --removed_;
    entries_[index] = Entry{key, std::move(value)};
    ++live_;
    return true;
  }

  // False when the address is no key.
  bool Erase(const void* address) {
    const std::size_t index = IndexOf(Key(address));
    if (index == kNone)
      return false;
    entries_[index] = Entry{kRemoved, Value{}};
    --live_;
    ++removed_;
    return true;
  }

  // `visit(address, value)` for every entry, in no particular order; it must not insert.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const Entry& entry : entries_) {
      if (entry.key != kEmpty && entry.key != kRemoved)
        visit(reinterpret_cast<const void*>(entry.key), entry.value);
    }
  }

  void Clear() {
    entries_.clear();
    live_ = 0;
    removed_ = 0;
  }

private:
  static constexpr std::uintptr_t kEmpty = 0;
  static constexpr std::uintptr_t kRemoved = ~std::uintptr_t{0};
  static constexpr std::size_t kFirstCapacity = 64;

  struct Entry {
    std::uintptr_t key = kEmpty;
    Value value{};
  };

  static constexpr std::size_t kNone = ~std::size_t{0};

  std::size_t IndexOf(std::uintptr_t key) const {
    if (entries_.empty() || key == kEmpty || key == kRemoved)
      return kNone;
    for (std::size_t index = Home(key);; index = Next(index)) {
      if (entries_[index].key == key)
        return index;
      if (entries_[index].key == kEmpty)
        return kNone;
    }
  }

  static std::uintptr_t Key(const void* address) {
    return reinterpret_cast<std::uintptr_t>(address);
  }

  // Fibonacci hashing of the address without its alignment bits; the capacity is a power of
  // two.
  std::size_t Home(std::uintptr_t key) const {
    const std::uint64_t mixed = static_cast<std::uint64_t>(key >> 3) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> 32) & (entries_.size() - 1);
  }
  std::size_t Next(std::size_t index) const { return (index + 1) & (entries_.size() - 1); }

  void Rebuild(std::size_t capacity) {
    if (capacity < kFirstCapacity)
      capacity = kFirstCapacity;
    assert((capacity & (capacity - 1)) == 0 && "the capacity is a power of two");
    std::vector<Entry> old(capacity);
    old.swap(entries_);
    removed_ = 0;
    for (Entry& entry : old) {
      if (entry.key == kEmpty || entry.key == kRemoved)
        continue;
      std::size_t index = Home(entry.key);
      while (entries_[index].key != kEmpty)
        index = Next(index);
      entries_[index] = std::move(entry);
    }
  }

  std::vector<Entry> entries_;
  std::size_t live_ = 0;
  std::size_t removed_ = 0;
};

} // namespace tk
