// Every request of the start path failed in turn: the first, second, third, ... allocation (or
// bus request build) after the device was added, once or from then on, until a start sees no
// failure. Each failed start answers STATUS_INSUFFICIENT_RESOURCES, leaves the device not
// started with its count at rest and nothing in pool but what the record points to, and the
// removal that follows leaves nothing at all (the teardown checks).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/ex/fault.h"
#include "platform/ex/pool.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/driver/support/take_down.h"

namespace drivertest {
namespace {

// The driver's blocks in pool that are not the ones its record and its registry path copy
// point to: what a failure path forgot to free.
std::vector<tk::PoolBlock> StrayBlocks(DriverMachine& test, const tk::usb::HubPort& port) {
  const DEVICE_CONTEXT& context = ContextOf(port);
  auto* path = static_cast<UNICODE_STRING*>(
      LoadedDriverOf(test).image->Symbol("DriverRegistryPath"));
  const std::set<const void*> owned = {path->Buffer, context.ConfigDescriptor,
                                       context.InterfaceInfo, context.PipeOpenFlags};
  std::vector<tk::PoolBlock> stray;
  for (const tk::PoolBlock& block : test.machine.Pool().LiveBlocks())
    if (block.tag == POOL_TAG && !owned.contains(block.address))
      stray.push_back(block);
  return stray;
}

struct FaultCase {
  const char* name;
  tk::FaultSite site;
  tk::FaultPersistence persistence;
};

class StartFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(StartFaults, EachFailedRequestFailsTheStartCleanly) {
  const FaultCase& param = GetParam();
  constexpr std::uint64_t kLimit = 64;
  std::uint64_t n = 1;
  for (; n <= kLimit; ++n) {
    SCOPED_TRACE(::testing::Message() << "request " << n << " of the start fails");
    bool failed = false;
    DriverMachine test;
    test.RunClean([&] {
      tk::usb::HubPort& port = test.Plug(tk::usb::MakeDefaultDevice().device);
      tk::Faults& faults = test.machine.Faults();
      faults.FailNth(param.site, faults.Requests(param.site) + n, param.persistence);

      NTSTATUS status = test.pnp.Start(*port.Node());

      failed = faults.Injected(param.site) != 0;
      faults.Clear();
      DEVICE_CONTEXT& context = ContextOf(port);
      EXPECT_EQ(status, failed ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
      EXPECT_EQ(context.PnpState, failed ? StateNotStarted : StateWorking);
      EXPECT_EQ(context.OutstandingIo, 1);
      EXPECT_EQ(tk::Application(test.machine).EnumerateInterfaces(DEVICE_INTERFACE_GUID).size(), failed ? 0u : 1u);
      for (const tk::PoolBlock& block : StrayBlocks(test, port))
        ADD_FAILURE() << "a block of " << block.size << " bytes was left in pool";
      if (failed)
        EXPECT_EQ(test.pnp.Remove(*port.Node()), STATUS_SUCCESS);
      else
        TakeDown(test.pnp, port);
    });
    if (!failed || ::testing::Test::HasFailure())
      break;
  }
  RecordProperty("requests_of_the_start", static_cast<int>(n - 1));
  EXPECT_GT(n, 1u) << "the start made no request at the site";
  EXPECT_LE(n, kLimit) << "the start still failed after " << kLimit << " requests";
}

INSTANTIATE_TEST_SUITE_P(
    Sites, StartFaults,
    ::testing::Values(FaultCase{"PoolOnce", tk::FaultSite::PoolAllocation, tk::FaultPersistence::Once},
                      FaultCase{"PoolFromThenOn", tk::FaultSite::PoolAllocation,
                                tk::FaultPersistence::FromThenOn},
                      FaultCase{"BusRequestOnce", tk::FaultSite::IoBuildDeviceIoControlRequest,
                                tk::FaultPersistence::Once},
                      FaultCase{"BusRequestFromThenOn", tk::FaultSite::IoBuildDeviceIoControlRequest,
                                tk::FaultPersistence::FromThenOn}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace drivertest
