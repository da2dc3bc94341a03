// Wait-wake. The driver keeps one wait-wake request at the bus while its device can wake; the
// bus's completion, a disarm and the power manager's callback may meet in any order, and two
// exchanges decide who lets the request go. Here the bottom of the stack keeps the request and
// ends it when the test says: before a disarm, inside the disarm's cancel call, or after it, on
// the disarming thread or on a context of its own at DISPATCH_LEVEL, as the bus does from its
// DPC. In every order the request is completed once, the callback runs once and sees the status
// the order gives, and nothing is left. A stop or removal ends
// wait-wake for good: it returns only once the last request's callback has run, and no callback
// brings the device back or arms again after it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ex/fault.h"
#include "platform/ke/services.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/support/seeds.h"
#include "tests/driver/support/take_down.h"
#include "tests/driver/support/lower_driver.h"
#include "tests/driver/support/power_requests.h"

namespace drivertest {
namespace {


// What the bottom does when the request it keeps is cancelled.
enum class OnCancel {
  CompleteThere,       // completes it inside the cancel call, with `status`
  CompleteElsewhere,   // another thread completes it, with `status`
  // Another context completes it, with `status`, while the cancel call waits for it: the
  // completion on another context comes before the disarm goes on.
  CompleteElsewhereMeanwhile,
  Keep,                // nothing: the test completes it later
};

// Where the bus completes the request it keeps.
enum class Completer {
  ThisThread,      // the thread that the test runs on, or the cancel call's
  AnotherContext,  // a context of its own, at DISPATCH_LEVEL; the test waits until it is done
};

// The bottom's side of the wait-wake requests: each one that reaches it is kept pending with a
// cancel routine, until the test or the cancel ends it.
class KeptWaitWake {
 public:
  KeptWaitWake(DriverMachine& bench, LowerDriver& lower) : bench_(bench), lower_(lower) {
    active_ = this;
    KeInitializeEvent(&cancelled_, SynchronizationEvent, FALSE);
  }
  ~KeptWaitWake() { active_ = nullptr; }

  // Keeps the next `count` wait-wake requests.
  void KeepNext(std::size_t count = 1) {
    for (std::size_t i = 0; i < count; ++i)
      lower_.AnswerNextPower(IRP_MN_WAIT_WAKE, [this](PIRP irp) { return Keep(irp); });
  }
  void SetOnCancel(OnCancel onCancel, NTSTATUS status) {
    onCancel_ = onCancel;
    cancelStatus_ = status;
    if (onCancel == OnCancel::CompleteElsewhere)
      bench_.machine.Spawn("bus completing a cancelled request", [this] {
        KeWaitForSingleObject(&cancelled_, Executive, KernelMode, FALSE, nullptr);
        Complete(cancelledIrp_, cancelStatus_);
      });
  }

  // The request still kept, or null.
  PIRP Current() const { return current_; }
  std::size_t Cancels() const { return cancels_; }
  // Ends the kept request as the bus does when the device signals wake (or fails it).
  void CompleteCurrent(NTSTATUS status, Completer completer = Completer::ThisThread) {
    PIRP irp = current_;
    ASSERT_NE(irp, nullptr);
    if (IoSetCancelRoutine(irp, nullptr) == nullptr)
      return; // the cancel routine has it
    CompleteBy(completer, irp, status);
  }
  // Ends a request that the bus holds without a cancel routine any more.
  void CompleteBy(Completer completer, PIRP irp, NTSTATUS status) {
    if (completer == Completer::ThisThread) {
      Complete(irp, status);
      return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    bench_.machine.Spawn("bus completing the request", [this, irp, status, &done] {
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      Complete(irp, status);
      KeLowerIrql(irql);
      KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }

 private:
  std::optional<NTSTATUS> Keep(PIRP irp) {
    current_ = irp;
    IoSetCancelRoutine(irp, Cancel);
    // Cancelled before it got here: the bus ends it at once.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
      current_ = nullptr;
      return STATUS_CANCELLED;
    }
    return STATUS_PENDING;
  }

  void Complete(PIRP irp, NTSTATUS status) {
    if (current_ == irp)
      current_ = nullptr;
    LowerDriver::CompleteKept(irp, status);
  }

  static VOID NTAPI Cancel(PDEVICE_OBJECT, PIRP irp) {
    KeptWaitWake& self = *active_;
    ++self.cancels_;
    // The other thread is woken under the cancel lock, so that it may run before the
    // disarming thread is back from its cancel call.
    if (self.onCancel_ == OnCancel::CompleteElsewhere) {
      self.cancelledIrp_ = irp;
      KeSetEvent(&self.cancelled_, IO_NO_INCREMENT, FALSE);
    }
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (self.onCancel_ == OnCancel::CompleteThere)
      self.Complete(irp, self.cancelStatus_);
    if (self.onCancel_ == OnCancel::CompleteElsewhereMeanwhile)
      self.CompleteBy(Completer::AnotherContext, irp, self.cancelStatus_);
  }

  static inline KeptWaitWake* active_ = nullptr;
  DriverMachine& bench_;
  LowerDriver& lower_;
  PIRP current_ = nullptr;
  PIRP cancelledIrp_ = nullptr;
  std::size_t cancels_ = 0;
  OnCancel onCancel_ = OnCancel::CompleteThere;
  NTSTATUS cancelStatus_ = STATUS_CANCELLED;
  KEVENT cancelled_;
};

// A started device that declares remote wakeup, whose capabilities let it wake the system from
// S3; the start armed wait-wake, and the bottom keeps that request.
tk::usb::HubPort& PlugWakeDevice(DriverMachine& bench, KeptWaitWake& kept) {
  tk::usb::HubPort& port =
      bench.Plug(tk::usb::MakeDefaultDevice(tk::usb::RemoteWakeup::Declared).device);
  DEVICE_CAPABILITIES capabilities = tk::PnpManager::FreshCapabilities();
  EXPECT_EQ(bench.pnp.QueryCapabilities(*port.Node(), capabilities), STATUS_SUCCESS);
  kept.KeepNext();
  EXPECT_EQ(bench.pnp.Start(*port.Node()), STATUS_SUCCESS);
  EXPECT_EQ(ContextOf(port).WakeCapable, 1u);
  EXPECT_NE(kept.Current(), nullptr) << "the start armed no wait-wake request";
  return port;
}

// The wake device started (PlugWakeDevice), with the bottom that keeps its wait-wake request
// and the driver's wait-wake routines: what the tests here stand on.
struct WakeDevice {
  explicit WakeDevice(DriverMachine& bench)
      : lower(bench.pnp), kept(bench, lower), port(PlugWakeDevice(bench, kept)),
        node(*port.Node()), context(ContextOf(port)), power(PowerRoutinesOf(bench)) {}

  LowerDriver lower;
  KeptWaitWake kept;
  tk::usb::HubPort& port;
  tk::DeviceNode& node;
  DEVICE_CONTEXT& context;
  PowerRoutines power;
};

// Runs `body` on a machine made with `config`, with the wake device started on it; the run and
// the machine's teardown must complete.
void OnWakeDevice(tk::MachineConfig config,
                  const std::function<void(DriverMachine& bench, WakeDevice& wake)>& body) {
  DriverMachine bench(config);
  bench.RunClean([&] {
    WakeDevice wake(bench);
    body(bench, wake);
  });
}

// The bottom powers the device up and down without looking further.
void AnswerSetPower(LowerDriver& lower, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    lower.AnswerNextPower(IRP_MN_SET_POWER, STATUS_SUCCESS);
}

// The device put in D2, as a sleep leaves it, with the bottom answering `setPowers` set-power
// requests (this one and those that bring it back) and keeping the next wait-wake request (the
// one a wake arms again).
void SleepInD2(tk::usb::HubPort& port, LowerDriver& lower, KeptWaitWake& kept,
               std::size_t setPowers) {
  AnswerSetPower(lower, setPowers);
  ASSERT_EQ(RequestDevicePower(port.PhysicalDevice(), IRP_MN_SET_POWER, PowerDeviceD2),
            STATUS_SUCCESS);
  kept.KeepNext();
}

// Waits until the device's power traffic has settled: the D0 request of a wake is done.
void Settle() { SleepFor(5 * kMillisecond); }

enum class Order {
  CompletedNoDisarm,       // A, no disarm at all
  CompletedThenDisarmed,   // A before X
  DisarmedThenCompleted,   // X before A, Y before B
  CompletedInsideCancel,   // X before A, B before Y, while IoCancelIrp is under way
};

struct OrderCase {
  const char* name;
  Order order;
  // The status the bus completes with: success is the device's wake signal.
  NTSTATUS busStatus;
  // The callback saw success: it asked for D0 and armed again.
  bool poweredUp;
  // Wait-wake is armed at the end: the request armed again was not disarmed since.
  bool armedAfter;
};

class WaitWakeOrder : public ::testing::TestWithParam<std::tuple<OrderCase, Completer>> {};

// The device sleeps in D2, so a wake that the callback sees as a success brings it back to D0
// and arms again; one it sees as a failure leaves it in D2, disarmed. Each order is forced with
// the bus's completion on the test's thread (nested in the cancel call where the order has it
// there) and on another context, over seeds.
TEST_P(WaitWakeOrder, OneCompletionOneCallbackAndTheStatusOfTheOrder) {
  const auto& [param, completer] = GetParam();
  support::ForEachSeed({1, 8}, [&](std::uint64_t seed) {
    OnWakeDevice({.seed = seed}, [&](DriverMachine& bench, WakeDevice& wake) {
      SleepInD2(wake.port, wake.lower, wake.kept, 2);

      switch (param.order) {
      case Order::CompletedNoDisarm:
        wake.kept.CompleteCurrent(param.busStatus, completer);
        break;
      case Order::CompletedThenDisarmed:
        wake.kept.CompleteCurrent(param.busStatus, completer);
        Settle();
        // The disarm finds the completed request gone; it ends the one armed since.
        wake.power.DisarmWaitWake(&wake.context);
        EXPECT_EQ(wake.kept.Cancels(), param.poweredUp ? 1u : 0u);
        break;
      case Order::DisarmedThenCompleted: {
        wake.kept.SetOnCancel(OnCancel::Keep, param.busStatus);
        PIRP irp = wake.kept.Current();
        wake.power.DisarmWaitWake(&wake.context);
        EXPECT_EQ(wake.kept.Cancels(), 1u);
        wake.kept.CompleteBy(completer, irp, param.busStatus);
        break;
      }
      case Order::CompletedInsideCancel:
        wake.kept.SetOnCancel(completer == Completer::ThisThread ? OnCancel::CompleteThere
                                                            : OnCancel::CompleteElsewhereMeanwhile,
                         param.busStatus);
        wake.power.DisarmWaitWake(&wake.context);
        break;
      }
      Settle();

      EXPECT_EQ(wake.lower.PowerArrivals(IRP_MN_WAIT_WAKE), param.poweredUp ? 2u : 1u);
      EXPECT_EQ(wake.context.DevicePower, param.poweredUp ? PowerDeviceD0 : PowerDeviceD2);
      // Once per request: a second callback would take the count below what is armed.
      EXPECT_EQ(wake.context.WakeRequests, param.armedAfter ? 1 : 0);
      EXPECT_EQ(wake.context.WakeArmed, param.armedAfter ? 1 : 0);
      ExpectIoCountSettlesAt(wake.context, 1);
      // Disarmed, the next arm succeeds; armed, it is refused.
      wake.kept.KeepNext();
      wake.kept.SetOnCancel(OnCancel::CompleteThere, STATUS_CANCELLED);
      EXPECT_EQ(wake.power.ArmWaitWake(&wake.context),
                param.armedAfter ? STATUS_DEVICE_BUSY : STATUS_PENDING);
      if (wake.context.DevicePower != PowerDeviceD0) {
        EXPECT_EQ(RequestDevicePower(wake.port.PhysicalDevice(), IRP_MN_SET_POWER, PowerDeviceD0),
                  STATUS_SUCCESS);
      }
      TakeDown(bench.pnp, wake.port);
    });
  });
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitWakeOrder,
    ::testing::Combine(::testing::Values(
        OrderCase{"WakeWithoutDisarm", Order::CompletedNoDisarm, STATUS_SUCCESS, true, true},
        OrderCase{"FailedWithoutDisarm", Order::CompletedNoDisarm, STATUS_INVALID_DEVICE_STATE,
                  false, false},
        OrderCase{"WakeThenDisarm", Order::CompletedThenDisarmed, STATUS_SUCCESS, true, false},
        OrderCase{"FailedThenDisarm", Order::CompletedThenDisarmed, STATUS_INVALID_DEVICE_STATE,
                  false, false},
        OrderCase{"DisarmThenWake", Order::DisarmedThenCompleted, STATUS_SUCCESS, true, true},
        OrderCase{"DisarmThenCancelled", Order::DisarmedThenCompleted, STATUS_CANCELLED, false,
                  false},
        OrderCase{"WakeInsideTheCancel", Order::CompletedInsideCancel, STATUS_SUCCESS, false,
                  false},
        OrderCase{"CancelledInsideTheCancel", Order::CompletedInsideCancel, STATUS_CANCELLED,
                  false, false}),
        ::testing::Values(Completer::ThisThread, Completer::AnotherContext)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Completer::ThisThread ? "OnThisThread" : "OnAnotherContext");
    });

// The bus completes the cancelled request on another context while the disarm goes on: over
// seeds its completion routine meets the disarm's flag before and after it. A wake signalled
// there counts when the disarm let the request go first (the completion routine sees the flag
// set), and is cancelled when the completion routine came first and the disarm completed it.
TEST(WaitWakeOrder, CompletedOnAnotherContextOverSeeds) {
  constexpr std::uint64_t kSeeds = 400;
  std::set<bool> seen;
  support::ForEachSeed({1, kSeeds}, [&](std::uint64_t seed) {
    OnWakeDevice({.seed = seed}, [&](DriverMachine& bench, WakeDevice& wake) {
      SleepInD2(wake.port, wake.lower, wake.kept, 3);
      wake.kept.SetOnCancel(OnCancel::CompleteElsewhere, STATUS_SUCCESS);
      wake.power.DisarmWaitWake(&wake.context);
      Settle();

      const bool poweredUp = wake.context.DevicePower == PowerDeviceD0;
      seen.insert(poweredUp);
      EXPECT_EQ(wake.lower.PowerArrivals(IRP_MN_WAIT_WAKE), poweredUp ? 2u : 1u);
      EXPECT_EQ(wake.context.WakeRequests, poweredUp ? 1 : 0);
      EXPECT_EQ(wake.context.WakeArmed, poweredUp ? 1 : 0);
      ExpectIoCountSettlesAt(wake.context, 1);
      wake.kept.SetOnCancel(OnCancel::CompleteThere, STATUS_CANCELLED);
      if (!poweredUp) {
        EXPECT_EQ(RequestDevicePower(wake.port.PhysicalDevice(), IRP_MN_SET_POWER, PowerDeviceD0),
                  STATUS_SUCCESS);
      }
      TakeDown(bench.pnp, wake.port);
    });
  });
  // One seed, or a few, replay a case; the default range meets both orders.
  if (support::SeedsOr({1, kSeeds}).last - support::SeedsOr({1, kSeeds}).first + 1 >= kSeeds) {
    EXPECT_EQ(seen.size(), 2u) << "the seeds never met one of the two orders";
  }
}

TEST(WaitWake, ArmsOnceAndDisarmsIdempotently) {
  OnWakeDevice({}, [&](DriverMachine& bench, WakeDevice& wake) {
    EXPECT_EQ(wake.power.ArmWaitWake(&wake.context), STATUS_DEVICE_BUSY);
    EXPECT_EQ(wake.lower.PowerArrivals(IRP_MN_WAIT_WAKE), 1u);
    wake.power.DisarmWaitWake(&wake.context);
    wake.power.DisarmWaitWake(&wake.context);
    EXPECT_EQ(wake.kept.Cancels(), 1u);
    EXPECT_EQ(wake.context.WakeArmed, 0);
    EXPECT_EQ(wake.context.WakeRequests, 0);
    // A request the power manager cannot issue leaves wait-wake disarmed, and the next arms.
    bench.machine.Faults().FailNamedSite(tk::FaultSite::PoRequestPowerIrp, "ArmWaitWake");
    EXPECT_NE(wake.power.ArmWaitWake(&wake.context), STATUS_PENDING);
    bench.machine.Faults().Clear();
    EXPECT_EQ(wake.context.WakeArmed, 0);
    EXPECT_EQ(wake.context.WakeRequests, 0);
    wake.kept.KeepNext();
    EXPECT_EQ(wake.power.ArmWaitWake(&wake.context), STATUS_PENDING);
    EXPECT_EQ(wake.lower.PowerArrivals(IRP_MN_WAIT_WAKE), 2u);
    TakeDown(bench.pnp, wake.port);
  });
}

// A wake that brings the device back: the D0 request that the callback cannot issue leaves the
// device where it was, its reference dropped at once, and wait-wake armed again all the same.
TEST(WaitWake, AWakeWhoseD0RequestCannotBeIssuedStillArmsAgain) {
  OnWakeDevice({}, [&](DriverMachine& bench, WakeDevice& wake) {
    AnswerSetPower(wake.lower, 2);
    ASSERT_EQ(RequestDevicePower(wake.port.PhysicalDevice(), IRP_MN_SET_POWER, PowerDeviceD2),
              STATUS_SUCCESS);
    wake.kept.KeepNext();
    bench.machine.Faults().FailNamedSite(tk::FaultSite::PoRequestPowerIrp, "WaitWakeCallback");
    wake.kept.CompleteCurrent(STATUS_SUCCESS);
    Settle();
    bench.machine.Faults().Clear();
    EXPECT_EQ(wake.context.DevicePower, PowerDeviceD2);
    ExpectIoCountSettlesAt(wake.context, 1);
    EXPECT_EQ(wake.lower.PowerArrivals(IRP_MN_WAIT_WAKE), 2u);
    EXPECT_EQ(wake.context.WakeArmed, 1);
    EXPECT_EQ(RequestDevicePower(wake.port.PhysicalDevice(), IRP_MN_SET_POWER, PowerDeviceD0),
              STATUS_SUCCESS);
    TakeDown(bench.pnp, wake.port);
  });
}

// A system query for a state deeper than the current arms wait-wake where the device can wake
// the system from it (S1 to S3 here), and disarms it beyond (S4); a query for the current
// state, or a device that cannot wake, touches nothing.
TEST(WaitWake, SystemQueriesArmAndDisarmByTheDeepestWakeState) {
  struct QueryCase {
    SYSTEM_POWER_STATE state;
    bool armed;
  };
  const QueryCase cases[] = {{PowerSystemSleeping1, true},
                             {PowerSystemSleeping3, true},
                             {PowerSystemHibernate, false},
                             {PowerSystemWorking, false}};
  for (const QueryCase& query : cases) {
    SCOPED_TRACE(::testing::Message() << "query for S" << query.state - 1);
    OnWakeDevice({}, [&](DriverMachine& bench, WakeDevice& wake) {
      wake.power.DisarmWaitWake(&wake.context);
      ASSERT_EQ(wake.context.WakeArmed, 0);
      wake.kept.KeepNext();
      EXPECT_EQ(SendSystemPower(wake.port.PhysicalDevice(), IRP_MN_QUERY_POWER, query.state),
                STATUS_SUCCESS);
      EXPECT_EQ(wake.context.WakeArmed, query.armed ? 1 : 0);
      EXPECT_EQ(wake.lower.PowerArrivals(IRP_MN_WAIT_WAKE), query.armed ? 2u : 1u);
      // Armed again, a query beyond the wake state disarms.
      if (query.armed) {
        EXPECT_EQ(SendSystemPower(wake.port.PhysicalDevice(), IRP_MN_QUERY_POWER,
                                  PowerSystemHibernate),
                  STATUS_SUCCESS);
        EXPECT_EQ(wake.context.WakeArmed, 0);
      }
      ExpectIoCountSettlesAt(wake.context, 1);
      TakeDown(bench.pnp, wake.port);
    });
  }
}

// Once the device is stopped or gone, a system query arms nothing.
TEST(WaitWake, SystemQueriesArmNothingAfterAStopOrASurpriseRemoval) {
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "surprise removed");
    OnWakeDevice({}, [&](DriverMachine& bench, WakeDevice& wake) {
      tk::Application application(bench.machine);
      const tk::OpenResult handle = application.Open(OnlyLink(application));
      ASSERT_EQ(handle.status, STATUS_SUCCESS);
      if (stop) {
        ASSERT_EQ(bench.pnp.QueryStop(wake.node), STATUS_SUCCESS);
        ASSERT_EQ(bench.pnp.Stop(wake.node), STATUS_SUCCESS);
      } else {
        ASSERT_EQ(bench.pnp.SurpriseRemove(wake.node), STATUS_SUCCESS);
      }
      EXPECT_EQ(wake.kept.Cancels(), 1u);
      wake.kept.KeepNext();
      EXPECT_EQ(SendSystemPower(wake.port.PhysicalDevice(), IRP_MN_QUERY_POWER,
                                PowerSystemSleeping3),
                STATUS_SUCCESS);
      EXPECT_EQ(wake.lower.PowerArrivals(IRP_MN_WAIT_WAKE), 1u);
      EXPECT_EQ(wake.context.WakeArmed, 0);
      EXPECT_EQ(application.Close(handle.handle), STATUS_SUCCESS);
      TakeDown(bench.pnp, wake.port);
    });
  }
}

// The bus ends the cancelled request only later, on its own context, and with the device's
// wake signal: the stop, the surprise removal and the removal (of a kernel without surprise
// removal) go on only after the request's callback has run, and that callback, coming after
// the device was taken out of service, neither asks for D0 nor arms again.
TEST(WaitWake, TakingTheDeviceOutOfServiceWaitsForTheLastCallback) {
  enum class Out { Stop, SurpriseRemoval, Removal };
  for (Out out : {Out::Stop, Out::SurpriseRemoval, Out::Removal}) {
    SCOPED_TRACE(::testing::Message() << "out of service by " << static_cast<int>(out));
    OnWakeDevice({}, [&](DriverMachine& bench, WakeDevice& wake) {
      AnswerSetPower(wake.lower, 1);
      ASSERT_EQ(RequestDevicePower(wake.port.PhysicalDevice(), IRP_MN_SET_POWER, PowerDeviceD2),
                STATUS_SUCCESS);
      wake.kept.SetOnCancel(OnCancel::Keep, STATUS_SUCCESS);
      const UCHAR minor = out == Out::Stop              ? IRP_MN_STOP_DEVICE
                          : out == Out::SurpriseRemoval ? IRP_MN_SURPRISE_REMOVAL
                                                        : IRP_MN_REMOVE_DEVICE;
      PIRP irp = wake.kept.Current();
      bool passedDownEarly = true;
      bench.machine.Spawn("bus", [&] {
        SleepFor(kMillisecond);
        EXPECT_EQ(wake.kept.Cancels(), 1u);
        passedDownEarly = wake.lower.PnpArrivals(minor) != 0;
        LowerDriver::CompleteKept(irp, STATUS_SUCCESS);
      });
      if (out == Out::Stop) {
        ASSERT_EQ(bench.pnp.QueryStop(wake.node), STATUS_SUCCESS);
        EXPECT_EQ(bench.pnp.Stop(wake.node), STATUS_SUCCESS);
      } else if (out == Out::SurpriseRemoval) {
        tk::Application application(bench.machine);
        const tk::OpenResult handle = application.Open(OnlyLink(application));
        EXPECT_EQ(bench.pnp.SurpriseRemove(wake.node), STATUS_SUCCESS);
        EXPECT_EQ(wake.context.DevicePower, PowerDeviceD2);
        EXPECT_EQ(wake.context.WakeRequests, 0);
        EXPECT_EQ(application.Close(handle.handle), STATUS_SUCCESS);
      } else {
        ASSERT_EQ(bench.pnp.QueryRemove(wake.node), STATUS_SUCCESS);
        EXPECT_EQ(bench.pnp.Remove(wake.node), STATUS_SUCCESS);
      }
      EXPECT_FALSE(passedDownEarly);
      EXPECT_EQ(wake.lower.PowerArrivals(IRP_MN_WAIT_WAKE), 1u);
      if (out == Out::Stop) {
        EXPECT_EQ(wake.context.DevicePower, PowerDeviceD2);
        EXPECT_EQ(wake.context.WakeRequests, 0);
        ExpectIoCountSettlesAt(wake.context, 1);
      }
      if (out != Out::Removal)
        TakeDown(bench.pnp, wake.port);
    });
  }
}

// An arm racing a stop, over seeds: whichever comes first, no wait-wake request outlives the
// stop, and the start after it arms afresh.
TEST(WaitWake, AnArmRacingAStopNeverOutlivesIt) {
  constexpr std::uint64_t kSeeds = 300;
  support::ForEachSeed({1, kSeeds}, [&](std::uint64_t seed) {
    OnWakeDevice({.seed = seed}, [&](DriverMachine& bench, WakeDevice& wake) {
      wake.power.DisarmWaitWake(&wake.context);
      ASSERT_EQ(wake.kept.Current(), nullptr);
      wake.kept.KeepNext();
      // The arm starts as the stop query reaches the bus, so that it meets the stop after it.
      wake.lower.AnswerNextPnp(IRP_MN_QUERY_STOP_DEVICE, [&](PIRP) {
        bench.machine.Spawn("arm", [&] { wake.power.ArmWaitWake(&wake.context); });
        return std::optional<NTSTATUS>();
      });
      ASSERT_EQ(bench.pnp.QueryStop(wake.node), STATUS_SUCCESS);
      ASSERT_EQ(bench.pnp.Stop(wake.node), STATUS_SUCCESS);
      EXPECT_EQ(wake.kept.Current(), nullptr) << "a wait-wake request outlived the stop";
      // An arm that came after the stop had ended wait-wake sends nothing.
      const std::size_t sent = wake.lower.PowerArrivals(IRP_MN_WAIT_WAKE);
      SleepFor(kMillisecond);
      EXPECT_EQ(wake.lower.PowerArrivals(IRP_MN_WAIT_WAKE), sent);
      EXPECT_EQ(wake.kept.Current(), nullptr);
      EXPECT_EQ(wake.context.WakeRequests, 0);
      EXPECT_EQ(wake.context.WakeArmed, 0);
      wake.kept.KeepNext();
      EXPECT_TRUE(NT_SUCCESS(bench.pnp.Start(wake.node)));
      EXPECT_NE(wake.kept.Current(), nullptr);
      EXPECT_EQ(wake.context.WakeRequests, 1);
      TakeDown(bench.pnp, wake.port);
    });
  });
}

}  // namespace
}  // namespace drivertest
