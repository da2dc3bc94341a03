#pragma once

// A small stack of fixture drivers for the I/O manager's tests: a platform bus driver's
// physical device object at the bottom and fixture device objects attached above it, each
// with a behaviour a test sets in its extension. Build it inside a run (IoCreateDevice needs a
// PASSIVE_LEVEL thread), and Destroy it before the run ends so that nothing leaks.

#include <cstdint>
#include <vector>

#include "platform/io/io_manager.h"
#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk::test {

// What a fixture device's dispatch routine does with a request.
enum class DispatchAction : std::uint8_t {
  Complete,     // completes it with `status`, returns that
  Pend,         // marks it pending, keeps it in `held`, returns STATUS_PENDING
  PassCopy,     // copies its location to the next, sets the completion routine if any, passes on
  PassSkip,     // skips its location and passes on
  ReturnOnly,   // returns `status` and does nothing with the request (a fault)
};

// What a PassCopy dispatch routine does after passing the request on (the last two are faults).
enum class AfterPass : std::uint8_t { Nothing, Complete, PassAgain };

// What a fixture device's completion routine does.
enum class RoutineAction : std::uint8_t {
  Propagate, // marks the request pending when PendingReturned is set, lets completion go on
  Ignore,    // lets completion go on without looking at PendingReturned
  Keep,      // STATUS_MORE_PROCESSING_REQUIRED: keeps it in `held` to complete again later
};

// Requests a fixture device holds. Kept inside the extension, without heap memory, so that a
// run stopped by a bug check leaves nothing behind.
class HeldRequests {
public:
  static constexpr int kCapacity = 8;
  bool empty() const { return count_ == 0; }
  PIRP front() const { return items_[0]; }
  void push_back(PIRP irp);
  void erase(PIRP irp);

private:
  PIRP items_[kCapacity] = {};
  int count_ = 0;
};

// The extension of every fixture device object.
struct FixtureDevice {
  PDEVICE_OBJECT self = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  DispatchAction action = DispatchAction::PassCopy;
  NTSTATUS status = STATUS_SUCCESS;
  // For PassCopy: the Control bits of the routine in the next location; 0 for no routine.
  UCHAR routineControl = 0;
  RoutineAction routineAction = RoutineAction::Propagate;
  // For PassCopy: mark the request pending and return STATUS_PENDING whatever the lower
  // driver returned.
  bool returnPendingAfterPass = false;
  AfterPass afterPass = AfterPass::Nothing;
  // For Pend: set FixtureCancel as the cancel routine; or leave the request unmarked (a fault).
  bool setCancelRoutine = false;
  bool pendWithoutMark = false;
  // For Complete: mark the request pending first, or return another status than the one it
  // completed with (faults).
  bool markBeforeComplete = false;
  bool returnOtherStatus = false;
  // Return from dispatch at DISPATCH_LEVEL after entering lower (a fault).
  bool leaveIrqlRaised = false;

  // What happened.
  HeldRequests held;
  int dispatchCalls = 0;
  NTSTATUS dispatchReturned = STATUS_SUCCESS;
  int cancelCalls = 0;
  int routineCalls = 0;
  NTSTATUS routineSawStatus = STATUS_SUCCESS;
  bool routineSawPendingReturned = false;
  bool routineSawCancel = false;
  bool routineSawLowerLocationCleared = false;
  PDEVICE_OBJECT routineSawDevice = nullptr;
  int order = 0; // when the routine ran, counted over the whole stack
};

class FixtureStack {
public:
  // `layers` fixture device objects above a physical device object; layer 0 is the lowest.
  explicit FixtureStack(int layers);
  ~FixtureStack();

  FixtureStack(const FixtureStack&) = delete;
  FixtureStack& operator=(const FixtureStack&) = delete;

  PDEVICE_OBJECT PhysicalDevice() { return pdo_; }
  PDEVICE_OBJECT Top() { return TopOfStack(pdo_); }
  FixtureDevice& Layer(int layer);
  int Layers() const { return static_cast<int>(devices_.size()); }
  PDRIVER_OBJECT Driver() { return driver_; }

  // A platform request (IRP_MJ_INTERNAL_DEVICE_CONTROL) sent to the top; the final status
  // lands in Final() once it completed.
  NTSTATUS Send();
  bool Finished() const { return finished_; }
  const IO_STATUS_BLOCK& Final() const { return final_; }

  // Completes the request that layer `layer` holds with `status`.
  void CompleteHeld(int layer, NTSTATUS status);

  // Detaches and deletes every device object, the physical one last.
  void Destroy();

private:
  PDRIVER_OBJECT driver_ = nullptr;
  PDRIVER_OBJECT bus_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::vector<PDEVICE_OBJECT> devices_;
  bool finished_ = false;
  IO_STATUS_BLOCK final_{};
  bool destroyed_ = false;
};

// Counts completion routine runs across a stack, so that tests can see their order.
int NextRoutineOrder();

NTSTATUS NTAPI FixtureDispatch(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS NTAPI FixtureCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
// Takes the request out of `held`, releases the cancel spin lock and completes it with
// STATUS_CANCELLED.
VOID NTAPI FixtureCancel(PDEVICE_OBJECT device, PIRP irp);

} // namespace tk::test
