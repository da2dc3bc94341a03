// The system's sleep and wake on a small device tree of fixture stacks: the queries to every
// stack leaves first and then the sets, a refused query answered with a set for the state the
// system stays in, the wake root first, shutdown, and the sleep states each kernel level offers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/pnp/bus_device.h"
#include "platform/pnp/pnp_manager.h"
#include "platform/po/system_power.h"
#include "tests/platform/support/pnp_fixture_driver.h"
#include "tests/support/expect.h"

namespace tk {
namespace {

// The bottom of a fixture stack: answers power as the platform's bus does, except that it
// refuses the system queries it is told to.
class PowerBus final : public BusDevice {
 public:
  NTSTATUS DispatchPower(PDEVICE_OBJECT physicalDevice, PIRP irp) override {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (refuseQueries && location->MinorFunction == IRP_MN_QUERY_POWER &&
        location->Parameters.Power.Type == SystemPowerState) {
      PoStartNextPowerIrp(irp);
      return CompleteAtBottom(irp, STATUS_UNSUCCESSFUL);
    }
    return BusDevice::DispatchPower(physicalDevice, irp);
  }
  bool refuseQueries = false;
};

// A tree of three started stacks: the first with the second as its child, and the third.
struct Tree {
  PowerBus buses[3];
  DeviceNode* nodes[3] = {};

  void Build(PnpManager& pnp) {
    for (int index = 0; index < 3; ++index) {
      DeviceDescription description =
          fixture::Description(u"ROOT\\FIXTURE\\000" + std::u16string(1, u'0' + index));
      description.busDevice = &buses[index];
      if (index == 1)
        description.parentNode = nodes[0]->id;
      nodes[index] = &pnp.Plug(description);
      EXPECT_EQ(pnp.Start(*nodes[index]), STATUS_SUCCESS);
    }
  }
  void Remove(PnpManager& pnp) {
    for (DeviceNode* node : {nodes[1], nodes[0], nodes[2]}) {
      EXPECT_EQ(pnp.QueryRemove(*node), STATUS_SUCCESS);
      EXPECT_EQ(pnp.Remove(*node), STATUS_SUCCESS);
    }
  }
  // "Q2 S3" for a query to node 2 for S3, "S0" for a set: the order of a transition.
  std::vector<std::string> Order(const SystemPower& system) const {
    std::vector<std::string> order;
    for (const SystemPower::Sent& sent : system.SentRequests()) {
      std::string text = sent.minor == IRP_MN_QUERY_POWER ? "Q" : "S";
      for (int index = 0; index < 3; ++index) {
        if (nodes[index]->id == sent.node)
          text += std::to_string(index);
      }
      text += " S" + std::to_string(sent.state - 1);
      order.push_back(text);
    }
    return order;
  }
};

using Order = std::vector<std::string>;

TEST(SystemPower, SleepQueriesEveryStackLeavesFirstThenSetsThemAndWakesRootFirst) {
  Machine machine;
  Registry& registry = machine.Component<Registry>();
  fixture::SetFaults(registry, 0);
  PnpManager& pnp = machine.Component<PnpManager>();
  SystemPower& system = machine.Component<SystemPower>();
  Tree tree;
  EXPECT_TRUE(RanToCompletion(machine.Run([&] {
    tree.Build(pnp);
    EXPECT_EQ(system.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(system.State(), PowerSystemSleeping3);
    EXPECT_EQ(tree.Order(system), (Order{"Q1 S3", "Q0 S3", "Q2 S3", "S1 S3", "S0 S3", "S2 S3"}));
    system.Wake();
    EXPECT_EQ(system.State(), PowerSystemWorking);
    EXPECT_EQ(tree.Order(system), (Order{"Q1 S3", "Q0 S3", "Q2 S3", "S1 S3", "S0 S3", "S2 S3",
                                         "S2 S0", "S0 S0", "S1 S0"}));
    tree.Remove(pnp);
  })));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

// Whichever stack refuses, those asked so far hear that the system stays in S0, and no set for
// the sleep state goes anywhere.
TEST(SystemPower, ARefusedQueryIsAnsweredWithASetForTheWorkingStateToThoseQueried) {
  const Order expected[3] = {
      {"Q1 S4", "Q0 S4", "S1 S0", "S0 S0"},
      {"Q1 S4", "S1 S0"},
      {"Q1 S4", "Q0 S4", "Q2 S4", "S1 S0", "S0 S0", "S2 S0"},
  };
  for (int refusing = 0; refusing < 3; ++refusing) {
    Machine machine;
    fixture::SetFaults(machine.Component<Registry>(), 0);
    PnpManager& pnp = machine.Component<PnpManager>();
    SystemPower& system = machine.Component<SystemPower>();
    Tree tree;
    tree.buses[refusing].refuseQueries = true;
    EXPECT_TRUE(RanToCompletion(machine.Run([&] {
      tree.Build(pnp);
      EXPECT_EQ(system.Sleep(PowerSystemHibernate), STATUS_UNSUCCESSFUL);
      EXPECT_EQ(system.State(), PowerSystemWorking);
      EXPECT_EQ(tree.Order(system), expected[refusing]) << "refused by stack " << refusing;
      tree.Remove(pnp);
    })));
    EXPECT_TRUE(RanToCompletion(machine.TearDown()));
  }
}

TEST(SystemPower, ShutdownIsASetAloneThatNothingWakes) {
  Machine machine;
  fixture::SetFaults(machine.Component<Registry>(), 0);
  PnpManager& pnp = machine.Component<PnpManager>();
  SystemPower& system = machine.Component<SystemPower>();
  Tree tree;
  EXPECT_TRUE(RanToCompletion(machine.Run([&] {
    tree.Build(pnp);
    system.Shutdown();
    EXPECT_EQ(system.State(), PowerSystemShutdown);
    EXPECT_EQ(tree.Order(system), (Order{"S1 S5", "S0 S5", "S2 S5"}));
    system.WakeFromDevice();
    EXPECT_EQ(system.State(), PowerSystemShutdown);
    tree.Remove(pnp);
  })));
  EXPECT_TRUE(RanToCompletion(machine.TearDown()));
}

TEST(SystemPower, EachKernelLevelOffersItsSleepStates) {
  struct Row {
    KernelLevel level;
    bool s1, s2, s3, s4;
  };
  const Row rows[] = {
      {KernelLevel::Windows98, true, false, false, false},
      {KernelLevel::WindowsMe, true, false, true, true},
      {KernelLevel::Windows2000, true, true, true, true},
      {KernelLevel::WindowsXp, true, true, true, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SystemPower::Offers(row.level, PowerSystemSleeping1), row.s1);
    EXPECT_EQ(SystemPower::Offers(row.level, PowerSystemSleeping2), row.s2);
    EXPECT_EQ(SystemPower::Offers(row.level, PowerSystemSleeping3), row.s3);
    EXPECT_EQ(SystemPower::Offers(row.level, PowerSystemHibernate), row.s4);
    EXPECT_TRUE(SystemPower::Offers(row.level, PowerSystemShutdown));
    EXPECT_FALSE(SystemPower::Offers(row.level, PowerSystemWorking));
  }
}

} // namespace
} // namespace tk
