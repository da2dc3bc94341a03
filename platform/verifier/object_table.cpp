/*
 * Keeps the records of initialised objects in two indexes that must change together: the ordered
 * map owns each record, and the address map points into it. Nodes of a std::map do not move, so
 * those pointers and the returned references hold until the record is erased. CheckRelease runs
 * before either kind of erasure, while the record is still complete.
 */
#include "platform/verifier/object_table.h"

#include <cassert>

#include "platform/verifier/bugcheck.h"

namespace tk {

const char* ObjectKindName(ObjectKind kind) {
  switch (kind) {
  case ObjectKind::Event:
    return "event";
  case ObjectKind::Timer:
    return "timer";
  case ObjectKind::Dpc:
    return "dpc";
  case ObjectKind::SpinLock:
    return "spin lock";
  case ObjectKind::WorkItem:
    return "work item";
  }
  return "?";
}

ObjectTable::~ObjectTable() = default;

TrackedObject& ObjectTable::Initialise(const void* address, ObjectKind kind, std::unique_ptr<ObjectState> state) {
  assert(address != nullptr && "an object has an address");
  assert(state != nullptr && "an object has its kind's state");
  auto key = reinterpret_cast<std::uintptr_t>(address);
  auto found = objects_.find(key);
  if (found != objects_.end()) {
    found->second.state->CheckRelease(found->second);
    objects_.erase(found);
  }
  TrackedObject& object = objects_[key];
  // After a replacement the old entry points at an erased node, so it has to go before the new
  // pointer is inserted.
  byAddress_.Erase(address);
  byAddress_.Insert(address, &object);
  object.address = address;
  object.kind = kind;
  // Ids start at 1 for each kind, and initialising an object again gives it a new one.
  object.id = ++nextId_[static_cast<std::size_t>(kind)];
  object.state = std::move(state);
  return object;
}

TrackedObject& ObjectTable::Require(const void* address, ObjectKind kind, const char* service) {
  TrackedObject* found = Find(address);
  if (found == nullptr || found->kind != kind)
    BugCheckF(bugcheck::kDriverVerifierDetectedViolation, violation::kUninitializedObject,
              reinterpret_cast<std::uintptr_t>(address), static_cast<std::uintptr_t>(kind), 0,
              "%s was given a %s that was never initialised%s", service, ObjectKindName(kind),
              found == nullptr ? "" : " (the memory holds another kind of object)");
  return *found;
}

TrackedObject* ObjectTable::Find(const void* address) {
  TrackedObject* const* found = byAddress_.Find(address);
  return found == nullptr ? nullptr : *found;
}

// Only an object's start address counts: releasing 0x20 bytes at 0x1000 forgets objects at 0x1000
// and 0x1018 but not one at 0x1020. A size of zero forgets nothing.
void ObjectTable::ReleaseRange(const void* begin, std::size_t size) {
  auto first = reinterpret_cast<std::uintptr_t>(begin);
  auto object = objects_.lower_bound(first);
  while (object != objects_.end() && object->first < first + size) {
    object->second.state->CheckRelease(object->second);
    byAddress_.Erase(reinterpret_cast<const void*>(object->first));
    object = objects_.erase(object);
  }
}

// The visitor must not erase records, since the loop still holds an iterator to the current one.
void ObjectTable::ForEach(ObjectKind kind, const std::function<void(TrackedObject&)>& visit) {
  for (auto& [address, object] : objects_) {
    if (object.kind == kind)
      visit(object);
  }
}

} // namespace tk
