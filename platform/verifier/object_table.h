#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "platform/rtl/address_map.h"

namespace tk {

// The kinds of driver-visible objects the kernel tracks by address.
enum class ObjectKind : std::uint8_t { Event, Timer, Dpc, SpinLock, WorkItem };

inline constexpr std::size_t kObjectKindCount = 5;

const char* ObjectKindName(ObjectKind kind);

struct TrackedObject;

// What the component owning a kind keeps beside the driver's own structure (an event's
// waiters, a timer's clock event, a spin lock's holder).
class ObjectState {
public:
  virtual ~ObjectState() = default;
  // Called before the object is forgotten because its memory is released or it is
  // initialised again; bug checks when the object is still in use (an armed timer, a queued
  // DPC, an event a context waits on).
  virtual void CheckRelease(const TrackedObject& object) { (void)object; }
};

struct TrackedObject {
  const void* address = nullptr;
  ObjectKind kind = ObjectKind::Event;
  // Numbered per kind in order of initialisation: "event #3" in traces and reports, never the
  // address, so traces do not depend on where memory happened to be.
  std::uint32_t id = 0;
  std::unique_ptr<ObjectState> state;
};

// The verifier's registry of initialised objects, by address. A service that takes an event,
// timer, DPC or spin lock looks it up with Require, which bug checks for memory that was never
// initialised as that kind of object. Releasing memory (a pool block, a device object) must
// forget the objects inside it, so that the memory's next use is not mistaken for them.
class ObjectTable {
public:
  ObjectTable() = default;
  ~ObjectTable();

  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  // Records an initialised object, replacing (after its CheckRelease) whatever was recorded
  // at that address.
  TrackedObject& Initialise(const void* address, ObjectKind kind, std::unique_ptr<ObjectState> state);
  // The record of an object the service needs initialised as `kind`; bug checks 0xC4 with
  // kUninitializedObject (address, kind) when there is none.
  TrackedObject& Require(const void* address, ObjectKind kind, const char* service);
  TrackedObject* Find(const void* address);
  // Forgets every object whose address lies in [begin, begin + size), after its CheckRelease.
  void ReleaseRange(const void* begin, std::size_t size);
  // Visits every object of a kind, in order of address.
  void ForEach(ObjectKind kind, const std::function<void(TrackedObject&)>& visit);

  std::size_t Size() const { return objects_.size(); }

private:
  // In order of address, for the ranges a release forgets; and by address alone, for the
  // lookups every service on an object makes, which with many devices' objects a walk down the
  // ordered tree would make cost what the machine holds.
  std::map<std::uintptr_t, TrackedObject> objects_;
  AddressMap<TrackedObject*> byAddress_;
  std::uint32_t nextId_[kObjectKindCount] = {};
};

} // namespace tk
