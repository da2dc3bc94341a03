/*
 * Keeps the memory, the identity and the holders of requests. A request is found by address while
 * it is live, and its address and id are remembered for a while after it is freed. Free takes it
 * out of the lookup at once, but its block goes back through Release only when no pins are left,
 * either directly or from the last Unpin. Running routines are linked as activations in two ways:
 * one chain per context, from the innermost outward, and one per request for its dispatch
 * routines.
 */
#include "platform/io/irp_table.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include <sanitizer/asan_interface.h>

#include "platform/ke/scheduler.h"

namespace tk {
namespace {

// The record sits in front of the request in the same block.
constexpr std::size_t kRecordSpace =
    (sizeof(IrpRecord) + Lookaside::kAlignment - 1) / Lookaside::kAlignment * Lookaside::kAlignment;
constexpr CSHORT kIoTypeIrp = 6;

std::size_t PacketSize(CCHAR stackSize) { return IoSizeOfIrp(stackSize); }

} // namespace

const char* IrpOriginName(IrpOrigin origin) {
  switch (origin) {
  case IrpOrigin::Driver:
    return "IoAllocateIrp";
  case IrpOrigin::ControlRequest:
    return "IoBuildDeviceIoControlRequest";
  case IrpOrigin::Application:
    return "application";
  case IrpOrigin::Platform:
    return "platform";
  }
  return "?";
}

void InitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize) {
  std::memset(irp, 0, packetSize);
  irp->Type = kIoTypeIrp;
  irp->Size = packetSize;
  irp->StackCount = stackSize;
  // One above the top, so no location is current yet: with 3 locations this is 4, and the stack
  // pointer set below lands just past the third.
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  // An entry linked to itself is an empty list, so unlinking it later changes nothing else.
  irp->ThreadListEntry.Flink = &irp->ThreadListEntry;
  irp->ThreadListEntry.Blink = &irp->ThreadListEntry;
  irp->Tail.Overlay.CurrentStackLocation = StackLocation(irp, stackSize + 1);
}

IrpTable::IrpTable() { freed_.reserve(kRememberedFreed); }

IrpTable::~IrpTable() {
  // Whatever is left was reported by the leak check; the memory still goes back.
  std::vector<IrpRecord*> left;
  // Collected first, because Free erases from the map that is being walked.
  live_.ForEach([&](const void*, IrpRecord* record) { left.push_back(record); });
  for (IrpRecord* record : left) {
    // Without pins, Free releases the block straight away instead of putting it among the zombies.
    record->pins = 0;
    Free(*record);
  }
  // A run stopped by a bug check abandons routines that still pinned their requests.
  while (!zombies_.empty())
    Release(*zombies_.back());
}

IrpRecord& IrpTable::Allocate(CCHAR stackSize, IrpOrigin origin) {
  assert(stackSize >= 1 && "a request needs at least one stack location");
  std::size_t packetSize = PacketSize(stackSize);
  auto* block = static_cast<unsigned char*>(blocks_.Take(kRecordSpace + packetSize));
  auto* record = new (block) IrpRecord();
  auto* irp = reinterpret_cast<PIRP>(block + kRecordSpace);
  InitializeIrp(irp, static_cast<USHORT>(packetSize), stackSize);
  // Ids start at 1, which leaves 0 free for FreedAt to mean that nothing was found.
  record->id = nextId_++;
  record->origin = origin;
  record->irp = irp;
  record->packetSize = static_cast<USHORT>(packetSize);
  [[maybe_unused]] const bool added = live_.Insert(irp, record);
  assert(added && "a new request is at an address of its own");
  return *record;
}

// Only hits are remembered. A miss is looked up afresh each time, so a request allocated at that
// address later is found.
IrpRecord* IrpTable::Find(const IRP* irp) {
  if (irp == lastFound_.first && irp != nullptr)
    return lastFound_.second;
  IrpRecord* const* found = live_.Find(irp);
  if (found == nullptr)
    return nullptr;
  lastFound_ = {irp, *found};
  return *found;
}

void IrpTable::Free(IrpRecord& record) {
  assert(!record.freed && "request freed twice");
  live_.Erase(record.irp);
  // A stale entry would let Find hand out a record that is already freed, or the old record once
  // the address is used again.
  if (lastFound_.first == record.irp)
    lastFound_ = {};
  record.freed = true;
  // Appends up to 1024 entries and then overwrites the oldest: the 1025th goes to index 0 and
  // freedNext_ becomes 1.
  if (freed_.size() < kRememberedFreed) {
    freed_.emplace_back(record.irp, record.id);
  } else {
    freed_[freedNext_] = {record.irp, record.id};
    freedNext_ = (freedNext_ + 1) % kRememberedFreed;
  }
  if (record.pins > 0) {
    // A routine that still runs may touch it; the sanitizer catches that touch.
    ASAN_POISON_MEMORY_REGION(record.irp, record.packetSize);
    // Only the IRP is poisoned. The record in front of it stays readable, since Unpin and
    // InnermostAt still need it.
    zombies_.push_back(&record);
    return;
  }
  Release(record);
}

std::uint32_t IrpTable::FreedAt(const IRP* irp) const {
  // Newest first: from the entry before freedNext_ back round the ring.
  for (std::size_t back = 1; back <= freed_.size(); ++back) {
    // Adding the size before subtracting keeps the unsigned index from wrapping: with 3 entries
    // and freedNext_ at 0, back 1 gives index 2, the newest.
    const auto& [address, id] = freed_[(freedNext_ + freed_.size() - back) % freed_.size()];
    if (address == irp)
      return id;
  }
  return 0;
}

void IrpTable::Reset(IrpRecord& record) {
  PIRP irp = record.irp;
  // Saved because InitializeIrp zeroes the whole packet. The record keeps its id, origin and pins,
  // so routines that hold the request stay counted.
  UCHAR allocationFlags = irp->AllocationFlags;
  InitializeIrp(irp, record.packetSize, irp->StackCount);
  irp->AllocationFlags = allocationFlags;
  record.phase = IrpPhase::Idle;
  record.heldAt = 0;
  record.pendingCheckOwed.reset();
}

void IrpTable::Unpin(IrpRecord& record) {
  assert(record.pins > 0 && "unbalanced unpin of a request");
  if (--record.pins == 0 && record.freed)
    Release(record);
}

void IrpTable::Release(IrpRecord& record) {
  // The order of the zombies does not matter, so the last one fills the gap. A request freed
  // without pins is not in the list.
  if (auto zombie = std::find(zombies_.begin(), zombies_.end(), &record); zombie != zombies_.end()) {
    *zombie = zombies_.back();
    zombies_.pop_back();
  }
  ASAN_UNPOISON_MEMORY_REGION(record.irp, record.packetSize);
  // Worked out before the destructor runs, as packetSize is part of the record.
  const std::size_t size = kRecordSpace + record.packetSize;
  record.~IrpRecord();
  blocks_.Give(&record, size);
}

Activation* IrpTable::InnermostOnContext() {
  return static_cast<Activation*>(CurrentContext().IoActivation());
}

void IrpTable::Push(Activation& activation) {
  Context& context = CurrentContext();
  activation.outerOnContext = static_cast<Activation*>(context.IoActivation());
  context.SetIoActivation(&activation);
  if (activation.kind == Activation::Kind::Dispatch) {
    activation.nextOfRequest = activation.record->dispatches;
    activation.record->dispatches = &activation;
  }
}

void IrpTable::Pop(Activation& activation) {
  Context& context = CurrentContext();
  assert(context.IoActivation() == &activation && "routine activations must nest on their context");
  context.SetIoActivation(activation.outerOnContext);
  if (activation.kind != Activation::Kind::Dispatch)
    return;
  Activation** link = &activation.record->dispatches;
  // Searched from the head rather than popped, because a dispatch routine on another context may
  // have been pushed later and still be running.
  while (*link != &activation) {
    assert(*link != nullptr && "dispatch activation missing from its request");
    link = &(*link)->nextOfRequest;
  }
  *link = activation.nextOfRequest;
}

Activation* IrpTable::Innermost(const IrpRecord& record) {
  for (Activation* activation = InnermostOnContext(); activation != nullptr;
       activation = activation->outerOnContext) {
    if (activation->record == &record)
      return activation;
  }
  return nullptr;
}

// Compares the address kept in the record and does not read the IRP, which may be poisoned by now.
Activation* IrpTable::InnermostAt(const IRP* irp) {
  for (Activation* activation = InnermostOnContext(); activation != nullptr;
       activation = activation->outerOnContext) {
    if (activation->record->irp == irp)
      return activation;
  }
  return nullptr;
}

std::vector<const IrpRecord*> IrpTable::Live() const {
  std::vector<const IrpRecord*> records;
  live_.ForEach([&](const void*, const IrpRecord* record) { records.push_back(record); });
  // Ids grow with each allocation, so sorting by them gives the order of allocation whatever order
  // the map walks in.
  std::sort(records.begin(), records.end(),
            [](const IrpRecord* a, const IrpRecord* b) { return a->id < b->id; });
  return records;
}

} // namespace tk
