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
};

// What a fixture device's completion routine does.
enum class RoutineAction : std::uint8_t {
  Propagate, // marks the request pending when PendingReturned is set, lets completion go on
  Ignore,    // lets completion go on without looking at PendingReturned
  Keep,      // STATUS_MORE_PROCESSING_REQUIRED: keeps it in `held` to complete again later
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

  // What happened.
  std::vector<PIRP> held;
  int dispatchCalls = 0;
  NTSTATUS dispatchReturned = STATUS_SUCCESS;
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

} // namespace tk::test
