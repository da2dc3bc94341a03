#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ex/lookaside.h"
#include "platform/rtl/address_map.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

class Context;

// Who built a request, which decides what happens when its completion passes the top location.
enum class IrpOrigin : std::uint8_t {
  Driver,         // IoAllocateIrp: its allocator frees it; it must never complete to the top
  ControlRequest, // IoBuildDeviceIoControlRequest: status block, event, freed by the I/O manager
  Application,    // the application side: a handle's create, read, write, control, cleanup, close
  Platform,       // a platform component's own request, such as the PnP manager's
};

const char* IrpOriginName(IrpOrigin origin);

enum class IrpPhase : std::uint8_t {
  Idle,       // allocated (or reused), not sent yet
  Owned,      // some driver holds it: the one at CurrentLocation, or one that passed it to a queue
  Completing, // IofCompleteRequest is walking up its locations
  Finished,   // completed past its top location
};

struct IrpRecord;

// A dispatch routine or a completion routine that holds a request while it runs, on one
// context. The I/O manager checks what the routine did with the request when it returns.
struct Activation {
  enum class Kind : std::uint8_t { Dispatch, CompletionRoutine };

  IrpRecord* record = nullptr;
  Kind kind = Kind::Dispatch;
  // The stack location the routine owns: its own location for a dispatch routine; the location
  // the request came back to for a completion routine.
  CHAR location = 0;
  // The device object whose routine it is (null for a routine above the top location).
  PDEVICE_OBJECT device = nullptr;
  // The routine passed the request on or completed it.
  bool disposed = false;
  // The completion walk passed this location while the dispatch routine ran, with these.
  bool passed = false;
  bool pendingAtPass = false;
  NTSTATUS statusAtPass = STATUS_SUCCESS;
  Activation* outerOnContext = nullptr;  // the context's activation below this one
  Activation* nextOfRequest = nullptr;   // the request's next live dispatch activation
};

// Whoever the I/O manager built one of its own requests for. Finish runs once the request's
// completion passed the top location: it reports the outcome to whoever waits and frees the
// request. The owner holds the request's buffers, so that a request that never finishes still
// gives them back when the machine goes.
class RequestOwner {
public:
  virtual ~RequestOwner() = default;
  virtual void Finish(IrpRecord& record, PIRP irp) = 0;
};

// The I/O manager's bookkeeping of one request, kept beside the IRP rather than inside it so
// that a request freed while a routine still runs is noticed instead of read.
struct IrpRecord {
  std::uint32_t id = 0;
  IrpOrigin origin = IrpOrigin::Driver;
  IrpPhase phase = IrpPhase::Idle;
  // Location to which a completion routine's STATUS_MORE_PROCESSING_REQUIRED gave the request
  // back: the driver there owns it again and may complete it or send it once more.
  CHAR heldAt = 0;
  bool freed = false;
  std::uint32_t pins = 0;
  PIRP irp = nullptr;
  USHORT packetSize = 0; // the IRP and its stack locations
  // The completion routine running now, which may pass the request on or complete it.
  Activation* runningRoutine = nullptr;
  Activation* dispatches = nullptr;
  // Locations whose dispatch routine returned STATUS_PENDING after passing the request on
  // before marking it: the mark must be there, carried up by the I/O manager, when the
  // completion passes the location. Indexed by location, from 0 to one above the top that the
  // largest stack count (a CCHAR) gives.
  std::bitset<130> pendingCheckOwed;
  Recycled<RequestOwner> owner;
};

// Stack location `location` (1 is the lowest driver's, StackCount the first driver's).
inline PIO_STACK_LOCATION StackLocation(PIRP irp, int location) {
  return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (location - 1);
}

// What IoInitializeIrp does: the request zeroed, StackCount locations after it, none current.
void InitializeIrp(PIRP irp, USHORT packetSize, CCHAR stackSize);

// Every request of the machine and the routines that hold them. A request and its record share
// a block of the table's lookaside, as do the owners of the I/O manager's own requests: a
// request freed while a routine still runs stays where it is, poisoned, until that routine has
// returned, and only then waits in the lookaside for reuse.
class IrpTable {
public:
  IrpTable();
  ~IrpTable();

  IrpTable(const IrpTable&) = delete;
  IrpTable& operator=(const IrpTable&) = delete;

  IrpRecord& Allocate(CCHAR stackSize, IrpOrigin origin);
  // The owner of one of the I/O manager's requests, for the record's `owner`.
  template <class Owner, class... Args> Recycled<Owner> MakeOwner(Args&&... args) {
    return blocks_.Make<Owner>(std::forward<Args>(args)...);
  }
  IrpRecord* Find(const IRP* irp);
  // Forgets the request; its memory goes when the last pin does.
  void Free(IrpRecord& record);
  void Reset(IrpRecord& record);

  void Pin(IrpRecord& record) { ++record.pins; }
  void Unpin(IrpRecord& record);

  // The routines holding requests on the running context.
  void Push(Activation& activation);
  void Pop(Activation& activation);
  // The innermost routine of the running context that holds this request, if any.
  Activation* Innermost(const IrpRecord& record);
  // The same for the request that is or was at this address, freed ones included: a routine
  // of the running context still holds what it was given.
  Activation* InnermostAt(const IRP* irp);

  // Requests not freed, in order of allocation.
  std::vector<const IrpRecord*> Live() const;
  // The number of the request last freed at `irp`, for reports on a request used after its
  // end; 0 when none of the recent ones was there.
  std::uint32_t FreedAt(const IRP* irp) const;
  std::size_t LiveCount() const { return live_.size(); }

private:
  void Release(IrpRecord& record);
  Activation* InnermostOnContext();

  // First, so that it outlasts every record and owner the other members still hold.
  Lookaside blocks_;
  std::uint32_t nextId_ = 1;
  AddressMap<IrpRecord*> live_;
  // The request Find found last: the calls on one request come in runs (sent, its location
  // read, completed), and the one live request at an address is the same until it is freed.
  std::pair<const IRP*, IrpRecord*> lastFound_{};
  // Freed while pinned, waiting for the last routine that holds them to return.
  std::vector<IrpRecord*> zombies_;
  // The most recent freed requests, kRememberedFreed at most: a ring whose oldest entry is
  // at freedNext_ once it is full.
  static constexpr std::size_t kRememberedFreed = 1024;
  std::vector<std::pair<const IRP*, std::uint32_t>> freed_;
  std::size_t freedNext_ = 0;
};

} // namespace tk
