// The driver's WMI data block as the WMI service sees it: the registration, the block's bytes,
// which sets change the value and which are refused, the value shared by every device of a load,
// requests in every PnP state, requests that are not the driver's, and the I/O reference that
// keeps a removal waiting while the WMI library runs.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/wmi/consumer.h"
#include "platform/wmi/library.h"
#include "platform/wmi/registration.h"
#include "tests/driver/support/driver_machine.h"
#include "tests/support/seeds.h"

namespace {

// The block's identity on both sides: requests carry it to name the block, and the registration
// test compares it byte for byte with the GUID the driver registered.
constexpr GUID kBlock = {0xBBA21300, 0x6DD3, 0x11D2, {0xB8, 0x44, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};
// Differs from kBlock only in the last digit of the first field, so a lookup that compared less
// than the whole GUID could take it for the driver's block.
constexpr GUID kOtherBlock = {0xBBA21301, 0x6DD3, 0x11D2, {0xB8, 0x44, 0x00, 0xC0, 0x4F, 0xAD, 0x51, 0x71}};
constexpr ULONG kValueAtLoad = 10000;
// 4 bytes of value, 2 bytes of string length and 20 bytes of string: 4 + 2 + 20 = 26, with no
// padding because the length falls on offset 4 and the text on offset 6.
constexpr ULONG kBlockSize = 26;
// WMI data items are numbered from 1, so the value at offset 0 is item 1 and the counted string
// after it is item 2.
constexpr ULONG kItemValue = 1;
// A minor code of IRP_MJ_SYSTEM_CONTROL that is no WMI request.
constexpr UCHAR kNotWmi = 0x0A;

// The block as the driver must write it for `value`.
std::vector<std::uint8_t> Block(ULONG value) {
  std::vector<std::uint8_t> block(kBlockSize);
  // The length counts bytes, not characters, and includes the terminator: nine letters and a null
  // make 10 UTF-16 units, 20 bytes. `sizeof name` in the copy below gives the same 20, and the two
  // must change together with kBlockSize.
  const USHORT length = 20;
  const char16_t name[] = u"Ostrevain";
  std::memcpy(block.data(), &value, sizeof value);
  std::memcpy(block.data() + 4, &length, sizeof length);
  std::memcpy(block.data() + 6, name, sizeof name);
  return block;
}

// `value` in the first bytes of a buffer of `size` bytes (zero-padded or cut).
std::vector<std::uint8_t> Bytes(ULONG value, std::size_t size) {
  // The vector starts zeroed, so a size above 4 keeps zeros after the value, while a smaller one
  // keeps its low bytes: Bytes(20001, 2) gives 21 4E, since 20001 is 0x4E21 and the machine is
  // little-endian.
  std::vector<std::uint8_t> bytes(size);
  // An empty vector may return a null data(), which memcpy must not be given even for a length of
  // zero.
  if (size != 0)
    std::memcpy(bytes.data(), &value, std::min(size, sizeof value));
  return bytes;
}

// Below the driver: every system control request that reaches the bottom of a stack is
// answered with kLowerStatus, so one that the driver passed down shows by its status.
constexpr NTSTATUS kLowerStatus = STATUS_DEVICE_BUSY;

// Takes over the bus driver's system control entry for the object's lifetime and puts the old one
// back at the end. One object at a time: a second would redirect `active` to itself and leave it
// null when destroyed.
class LowerSystemControl {
 public:
  struct Arrival {
    UCHAR minor;
    ULONG_PTR providerId;
  };

  // The initializer list reads the old entry into saved_ before the body overwrites it; saved
  // after the overwrite, the destructor would restore Dispatch itself.
  explicit LowerSystemControl(tk::PnpManager& pnp)
      : bus_(pnp.Bus().DriverObject()), saved_(bus_->MajorFunction[IRP_MJ_SYSTEM_CONTROL]) {
    active = this;
    bus_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = Dispatch;
  }
  ~LowerSystemControl() {
    bus_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = saved_;
    active = nullptr;
  }

  std::vector<Arrival> arrivals;

 private:
  static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    // The stack location belongs to the IRP, so its fields are copied out before the completion,
    // after which the IRP may be gone.
    active->arrivals.push_back({location->MinorFunction, location->Parameters.WMI.ProviderId});
    irp->IoStatus.Status = kLowerStatus;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the constant instead of reading irp->IoStatus.Status back, because the IRP must not
    // be touched once it is completed.
    return kLowerStatus;
  }

  // A dispatch routine is a plain function pointer with no room for an object, so Dispatch finds
  // its recorder here. Being thread_local, the pointer is set only on the thread that built the
  // object, and Dispatch has to run on that same thread.
  static inline thread_local LowerSystemControl* active = nullptr;
  // Declared before saved_ because members are initialized in declaration order and saved_ is read
  // through bus_.
  PDRIVER_OBJECT bus_;
  PDRIVER_DISPATCH saved_;
};

// A query of the device's one instance sent straight to its device object, as WMI sends it,
// registered or not.
tk::WmiAnswer QueryDevice(tk::WmiConsumer& wmi, PDEVICE_OBJECT device) {
  return wmi.Send(device, tk::WmiConsumer::InstanceRequest(IRP_MN_QUERY_SINGLE_INSTANCE, device,
                                                           kBlock, 0, u"", 0, {}, kBlockSize));
}

// The removal races the requests of other contexts: these run over this many seeds.
constexpr std::uint64_t kRemovalSeeds = 200;

class Wmi : public ::testing::Test {
 protected:
  // Uses EXPECT since a fatal ASSERT cannot be used in a function that returns a value. With no
  // instance it records the failure and returns an empty name instead of calling front() on an
  // empty vector.
  std::u16string OnlyInstance() {
    std::vector<std::u16string> names = wmi.InstanceNames(kBlock);
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::u16string() : names.front();
  }

  // The value as a query of `instance` reports it, checking the rest of the block too.
  std::optional<ULONG> ReadValue(std::u16string_view instance) {
    // A wrong number of instances or a wrong size gives nullopt, which compares unequal to every
    // number, so the caller's EXPECT_EQ fails too and nothing is read from a short buffer.
    tk::WmiAnswer answer = wmi.QuerySingleInstance(kBlock, instance);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    if (answer.instances.size() != 1 || answer.instances[0].data.size() != kBlockSize)
      return std::nullopt;
    ULONG value = 0;
    std::memcpy(&value, answer.instances[0].data.data(), sizeof value);
    // The expected block is built from the value just read, so this comparison tests the string
    // length and the name; whether the value itself is right is for the caller to check.
    EXPECT_EQ(answer.instances[0].data, Block(value));
    return value;
  }

  // Declared before the consumer, which is built on its machine; destruction runs the other way,
  // so the consumer goes first.
  drivertest::DriverMachine test;
  tk::WmiConsumer wmi{test.machine};
};

TEST_F(Wmi, TheRegistrationNamesOneInstanceAfterThePhysicalDevice) {
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    std::vector<tk::WmiProvider> providers = wmi.Providers();
    ASSERT_EQ(providers.size(), 1u);
    const tk::WmiProvider& provider = providers[0];
    EXPECT_EQ(provider.status, STATUS_SUCCESS);
    // AttachedDevice points one step up the stack, so from the physical device it leads to the
    // device object the driver attached on top.
    EXPECT_EQ(provider.device, port.PhysicalDevice()->AttachedDevice);
    EXPECT_EQ(provider.registryPath, tk::PnpManager::ServiceKeyPath(u"Morvalquentis"));
    EXPECT_EQ(provider.mofResourceName, u"MofResourceName");
    ASSERT_EQ(provider.blocks.size(), 1u);
    const tk::WmiDataBlockRegistration& block = provider.blocks[0];
    EXPECT_EQ(std::memcmp(&block.guid, &kBlock, sizeof kBlock), 0);
    EXPECT_EQ(block.instanceCount, 1u);
    // With this flag the driver hands WMI its physical device object instead of a list of names,
    // and the instance name is made from the device's instance path and an index. That is why the
    // name checked below starts with the USB enumerator and ends in "_0".
    EXPECT_EQ(block.flags, ULONG{WMIREG_FLAG_INSTANCE_PDO});
    EXPECT_EQ(block.pdo, port.PhysicalDevice());
    ASSERT_EQ(block.instanceNames.size(), 1u);
    EXPECT_EQ(block.instanceNames[0].substr(0, 4), u"USB\\");
    EXPECT_EQ(block.instanceNames[0].substr(block.instanceNames[0].size() - 2), u"_0");
    port.Unplug();
  });
}

// Reads the block by both routes, a query for all data and a query by instance name, and expects
// the same 26 bytes from each.
TEST_F(Wmi, AfterTheLoadTheBlockHoldsTheValueAndTheModelName) {
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    tk::WmiAnswer all = wmi.QueryAllData(kBlock);
    EXPECT_EQ(all.status, STATUS_SUCCESS);
    ASSERT_EQ(all.instances.size(), 1u);
    EXPECT_EQ(all.instances[0].name, OnlyInstance());
    EXPECT_EQ(all.instances[0].data, Block(kValueAtLoad));
    EXPECT_EQ(ReadValue(OnlyInstance()), kValueAtLoad);
    port.Unplug();
  });
}

TEST_F(Wmi, AQueryNeedsRoomForTheWholeBlockAndIsToldItsSize) {
  struct Case {
    ULONG room;
    NTSTATUS status;
    std::optional<ULONG> needed;
  };
  // The boundary is exact: 26 bytes suffice and 25 do not. A refusal must report 26 as the size
  // needed, while a success reports none, and with 32 bytes of room the data returned is still 26
  // bytes long.
  const Case cases[] = {
      {kBlockSize, STATUS_SUCCESS, std::nullopt},
      {kBlockSize + 6, STATUS_SUCCESS, std::nullopt},
      {kBlockSize - 1, STATUS_BUFFER_TOO_SMALL, kBlockSize},
      {0, STATUS_BUFFER_TOO_SMALL, kBlockSize},
  };
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    const std::u16string instance = OnlyInstance();
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.room << " bytes for the data");
      tk::WmiAnswer answer = wmi.QuerySingleInstance(kBlock, instance, c.room);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.dataSizeNeeded, c.needed);
      EXPECT_TRUE(answer.malformed.empty()) << answer.malformed;
      if (c.status == STATUS_SUCCESS) {
        ASSERT_EQ(answer.instances.size(), 1u);
        EXPECT_EQ(answer.instances[0].data, Block(kValueAtLoad));
      }
    }
    port.Unplug();
  });
}

TEST_F(Wmi, OnlyTheFourByteValueCanBeSetWholeOrAsItemOne) {
  enum class Set { Block, Item };
  struct Case {
    Set set;
    ULONG item;
    std::size_t size;
    NTSTATUS status;
  };
  // Setting the whole block takes the 4-byte value alone, so even a full 26-byte block is refused.
  // For items the number is judged before the size: item 2 is read-only at 2, 4 and 8 bytes alike,
  // and the numbers 0 and 3, which name no item, get the same answer.
  const Case cases[] = {
      {Set::Block, 0, 4, STATUS_SUCCESS},
      {Set::Block, 0, kBlockSize, STATUS_INFO_LENGTH_MISMATCH},
      {Set::Block, 0, 2, STATUS_INFO_LENGTH_MISMATCH},
      {Set::Block, 0, 0, STATUS_INFO_LENGTH_MISMATCH},
      {Set::Item, kItemValue, 4, STATUS_SUCCESS},
      {Set::Item, kItemValue, 2, STATUS_INFO_LENGTH_MISMATCH},
      {Set::Item, kItemValue, 8, STATUS_INFO_LENGTH_MISMATCH},
      {Set::Item, 2, 2, STATUS_WMI_READ_ONLY},
      {Set::Item, 2, 4, STATUS_WMI_READ_ONLY},
      {Set::Item, 2, 8, STATUS_WMI_READ_ONLY},
      {Set::Item, 0, 4, STATUS_WMI_READ_ONLY},
      {Set::Item, 3, 4, STATUS_WMI_READ_ONLY},
  };
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    const std::u16string instance = OnlyInstance();
    ULONG expected = kValueAtLoad;
    ULONG next = 20000;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (c.set == Set::Block ? "the whole block" : "item ")
                                      << (c.set == Set::Item ? std::to_string(c.item) : "")
                                      << ", " << c.size << " bytes");
      // Each case sends a number not used before, so a refused set that wrote anyway would show.
      // The first case sends 20001 and is accepted, the next three (20002 to 20004) must leave
      // 20001, the fifth sets 20005, and the remaining seven must leave that.
      const std::vector<std::uint8_t> data = Bytes(++next, c.size);
      tk::WmiAnswer answer = c.set == Set::Block
                                 ? wmi.SetSingleInstance(kBlock, instance, data)
                                 : wmi.SetSingleItem(kBlock, instance, c.item, data);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.information, 0u);
      if (NT_SUCCESS(c.status))
        expected = next;
      EXPECT_EQ(ReadValue(instance), expected) << "a refused set leaves the value";
    }
    port.Unplug();
  });
}

// Writes through one instance and reads through the other, then the reverse, so a copy kept per
// device would fail in at least one direction.
TEST_F(Wmi, TheValueIsSharedByEveryDeviceOfALoadAndStartsAgainAfterAReload) {
  test.RunClean([&] {
    tk::usb::HubPort& first = test.PlugDefault();
    tk::usb::HubPort& second = test.PlugDefault();
    std::vector<std::u16string> instances = wmi.InstanceNames(kBlock);
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_NE(instances[0], instances[1]);
    EXPECT_EQ(wmi.SetSingleItem(kBlock, instances[1], kItemValue, Bytes(4242, 4)).status,
              STATUS_SUCCESS);
    EXPECT_EQ(ReadValue(instances[0]), 4242u);
    EXPECT_EQ(wmi.SetSingleInstance(kBlock, instances[0], Bytes(77, 4)).status, STATUS_SUCCESS);
    EXPECT_EQ(ReadValue(instances[1]), 77u);

    first.Unplug();
    second.Unplug();
    // The driver can unload only after both devices are gone, and the removals finish after
    // Unplug. Without the unload the third device would join the same load and read 77 instead of
    // the initial value.
    test.pnp.WaitUntilIdle();
    EXPECT_EQ(test.pnp.FindDriver(u"Morvalquentis"), nullptr) << "the driver unloaded";
    tk::usb::HubPort& third = test.PlugDefault();
    EXPECT_EQ(ReadValue(OnlyInstance()), kValueAtLoad);
    third.Unplug();
  });
}

TEST_F(Wmi, TheLibraryAnswersWhatTheDriverLeavesToIt) {
  struct Case {
    const char* what;
    UCHAR minor;
    GUID guid;
    ULONG instanceIndex;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"a block the driver does not serve", IRP_MN_QUERY_SINGLE_INSTANCE, kOtherBlock, 0,
       STATUS_WMI_GUID_NOT_FOUND},
      {"a second instance", IRP_MN_QUERY_SINGLE_INSTANCE, kBlock, 1, STATUS_WMI_INSTANCE_NOT_FOUND},
      {"a method, which the block has none of", IRP_MN_EXECUTE_METHOD, kBlock, 0,
       STATUS_INVALID_DEVICE_REQUEST},
      {"events on, without a function control routine", IRP_MN_ENABLE_EVENTS, kBlock, 0,
       STATUS_SUCCESS},
      {"collection off", IRP_MN_DISABLE_COLLECTION, kBlock, 0, STATUS_SUCCESS},
  };
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    // Installed after the plug, so requests sent while the device was starting are not recorded.
    // It ends with the lambda, which puts the bus driver's own routine back before RunClean goes
    // on.
    LowerSystemControl lower(test.pnp);
    PDEVICE_OBJECT device = port.PhysicalDevice()->AttachedDevice;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      tk::WmiAnswer answer = wmi.Send(
          device, tk::WmiConsumer::InstanceRequest(c.minor, device, c.guid, c.instanceIndex, u"", 0,
                                                   {}, kBlockSize));
      EXPECT_EQ(answer.status, c.status);
    }
    EXPECT_TRUE(lower.arrivals.empty()) << "none of them is for the drivers below";
    EXPECT_EQ(ReadValue(OnlyInstance()), kValueAtLoad);
    port.Unplug();
  });
}

TEST_F(Wmi, ARequestNotForTheDriverGoesDownUnchangedWithTheLowerDriversStatus) {
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    LowerSystemControl lower(test.pnp);
    PDEVICE_OBJECT device = port.PhysicalDevice()->AttachedDevice;
    // The physical device's address is a real device object that is not the driver's, so the
    // request differs from the driver's own in its provider alone.
    const auto other = reinterpret_cast<ULONG_PTR>(port.PhysicalDevice());
    struct Case {
      const char* what;
      UCHAR minor;
      ULONG_PTR providerId;
      NTSTATUS status;
      bool passedDown;
    };
    const Case cases[] = {
        {"no WMI request", kNotWmi, reinterpret_cast<ULONG_PTR>(device), kLowerStatus, true},
        {"for another device object", IRP_MN_QUERY_SINGLE_INSTANCE, other, kLowerStatus, true},
        {"a registration request for another", IRP_MN_REGINFO, other, kLowerStatus, true},
        {"for the driver", IRP_MN_QUERY_SINGLE_INSTANCE, reinterpret_cast<ULONG_PTR>(device),
         STATUS_SUCCESS, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Starts from a valid query that the driver would answer, then changes just the minor code
      // and the provider, so the routing can depend on nothing else. The first case shows that the
      // driver's own provider id is not enough: the minor code must be a WMI one too.
      tk::WmiRequest request = tk::WmiConsumer::InstanceRequest(
          IRP_MN_QUERY_SINGLE_INSTANCE, device, kBlock, 0, u"", 0, {}, kBlockSize);
      request.minor = c.minor;
      request.providerId = c.providerId;
      // Clearing first makes the count below belong to this case alone.
      lower.arrivals.clear();
      EXPECT_EQ(wmi.Send(device, request).status, c.status);
      ASSERT_EQ(lower.arrivals.size(), c.passedDown ? 1u : 0u);
      if (c.passedDown) {
        EXPECT_EQ(lower.arrivals[0].minor, c.minor);
        EXPECT_EQ(lower.arrivals[0].providerId, c.providerId);
      }
    }
    // The count rests at 1 while the device is present; a path that forgot to drop its reference
    // would leave it higher, and a later removal would wait for it.
    EXPECT_EQ(drivertest::ContextOf(port).OutstandingIo, 1) << "every reference dropped";
    port.Unplug();
  });
}

TEST_F(Wmi, ARequestBeforeTheDeviceIsAttachedEndsInTheDriver) {
  struct Early {
    const char* what;
    UCHAR minor;
    bool forTheDriver;
    NTSTATUS status;
  };
  // With no device below yet there is nowhere to pass a request, so the two that are not the
  // driver's must be completed by the driver itself, while its own are already served in full.
  const Early requests[] = {
      {"no WMI request", kNotWmi, true, STATUS_NOT_SUPPORTED},
      {"for another device object", IRP_MN_QUERY_SINGLE_INSTANCE, false, STATUS_NOT_SUPPORTED},
      {"the registration", IRP_MN_REGINFO, true, STATUS_SUCCESS},
      {"a query", IRP_MN_QUERY_SINGLE_INSTANCE, true, STATUS_SUCCESS},
  };
  std::vector<NTSTATUS> statuses;
  // The hook runs inside the plug, while the driver is registering, so it just collects the
  // statuses; they are compared by position after the plug returns.
  test.machine.Component<tk::WmiRegistrations>().OnRegistration([&](PDEVICE_OBJECT device) {
    EXPECT_EQ(device->AttachedDevice, nullptr);
    for (const Early& early : requests) {
      tk::WmiRequest request = tk::WmiConsumer::InstanceRequest(
          IRP_MN_QUERY_SINGLE_INSTANCE, device, kBlock, 0, u"", 0, {}, kBlockSize);
      request.minor = early.minor;
      // A registration request is answered by writing the registration into the caller's buffer,
      // so it needs room of its own in place of the query's buffer.
      if (early.minor == IRP_MN_REGINFO)
        request.buffer.assign(512, 0);
      // One past the device's address is no longer equal to it, which is enough to make the
      // request someone else's.
      if (!early.forTheDriver)
        request.providerId += 1;
      statuses.push_back(wmi.Send(device, request).status);
    }
  });
  test.RunClean([&] {
    tk::usb::HubPort& port = test.PlugDefault();
    // The hook captures locals of this test by reference, so it is taken out as soon as the plug
    // has used it.
    test.machine.Component<tk::WmiRegistrations>().OnRegistration({});
    // Also proves that the hook ran exactly once: no call would leave 0 statuses and two calls
    // would leave 8 instead of 4.
    ASSERT_EQ(statuses.size(), std::size(requests));
    for (std::size_t i = 0; i < statuses.size(); ++i)
      EXPECT_EQ(statuses[i], requests[i].status) << requests[i].what;
    port.Unplug();
  });
}

struct StateCase {
  const char* name;
  PNP_STATE state;
  NTSTATUS status;
};

TEST_F(Wmi, RequestsAreServedInEveryPnpStateButTheRemovedOne) {
  const StateCase cases[] = {
      {"not started", StateNotStarted, STATUS_SUCCESS},
      {"working", StateWorking, STATUS_SUCCESS},
      {"stop pending", StatePendingStop, STATUS_SUCCESS},
      {"stopped", StateStopped, STATUS_SUCCESS},
      {"removal pending", StatePendingRemove, STATUS_SUCCESS},
      {"surprise removed", StateSurpriseRemoved, STATUS_SUCCESS},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every state gets a machine of its own, so neither the value nor the PnP state of one case
    // carries over to the next; the fixture's machine is not used here.
    drivertest::DriverMachine local;
    tk::WmiConsumer consumer(local.machine);
    local.RunClean([&] {
      tk::usb::HubPort& port = c.state == StateNotStarted
                                   ? local.Plug(tk::usb::MakeDefaultDevice().device)
                                   : local.PlugDefault();
      tk::DeviceNode& node = *port.Node();
      PDEVICE_OBJECT device = port.PhysicalDevice()->AttachedDevice;
      DEVICE_CONTEXT& context = drivertest::ContextOf(port);
      tk::Application app(local.machine);
      tk::Handle handle = 0;
      switch (c.state) {
      case StatePendingStop:
        EXPECT_EQ(local.pnp.QueryStop(node), STATUS_SUCCESS);
        break;
      case StateStopped:
        EXPECT_EQ(local.pnp.QueryStop(node), STATUS_SUCCESS);
        EXPECT_EQ(local.pnp.Stop(node), STATUS_SUCCESS);
        break;
      case StatePendingRemove:
        EXPECT_EQ(local.pnp.QueryRemove(node), STATUS_SUCCESS);
        break;
      case StateSurpriseRemoved:
        // An open handle keeps the removal waiting after the surprise removal.
        handle = app.Open(drivertest::OnlyLink(app)).handle;
        port.Unplug();
        local.pnp.WaitUntilIdle();
        break;
      default:
        break;
      }
      // Confirms that the steps above really reached the state under test; otherwise the query
      // would pass for the wrong state.
      ASSERT_EQ(context.PnpState, c.state);

      tk::WmiAnswer answer = consumer.Send(
          device, tk::WmiConsumer::InstanceRequest(IRP_MN_QUERY_SINGLE_INSTANCE, device, kBlock,
                                                   0, u"", 0, {}, kBlockSize));
      EXPECT_EQ(answer.status, c.status);
      ASSERT_EQ(answer.instances.size(), 1u);
      EXPECT_EQ(answer.instances[0].data, Block(kValueAtLoad));
      EXPECT_EQ(context.OutstandingIo, 1);

      // Brings a pending or stopped device back to work before it is unplugged. The restart is
      // checked with NT_SUCCESS because it may answer with a success code other than
      // STATUS_SUCCESS.
      switch (c.state) {
      case StatePendingStop:
        EXPECT_EQ(local.pnp.CancelStop(node), STATUS_SUCCESS);
        break;
      case StatePendingRemove:
        EXPECT_EQ(local.pnp.CancelRemove(node), STATUS_SUCCESS);
        break;
      case StateStopped:
        EXPECT_TRUE(NT_SUCCESS(local.pnp.Start(node)));
        break;
      default:
        break;
      }
      // A handle is open in the surprise-removed case alone, where the device is already unplugged
      // and the close lets the removal finish. The other cases still have to unplug.
      if (handle != 0)
        app.Close(handle);
      else
        port.Unplug();
      local.pnp.WaitUntilIdle();
    });
  }
}

// The removal sets StateRemoved and then waits for the work in flight (here a reference the
// test holds); a request that comes in meanwhile is refused and never reaches the drivers below.
TEST(WmiRemoval, InTheRemovedStateARequestIsRefusedAndNotPassedDown) {
  support::ForEachSeed({1, kRemovalSeeds}, [&](std::uint64_t seed) {
    drivertest::DriverMachine test({.seed = seed});
    tk::WmiConsumer wmi(test.machine);
    test.RunClean([&] {
      tk::usb::HubPort& port = test.PlugDefault();
      LowerSystemControl lower(test.pnp);
      tk::DeviceNode& node = *port.Node();
      PDEVICE_OBJECT device = port.PhysicalDevice()->AttachedDevice;
      DEVICE_CONTEXT& context = drivertest::ContextOf(port);
      drivertest::DriverRoutines routines = drivertest::RoutinesOf(test);
      // Raises the count from 1 to 2. The removal gives up the resting reference and then waits
      // for this one, which keeps the context valid for the checks below.
      routines.AddIoRef(&context);
      port.Unplug();
      // Unplug returns before the removal has run, and the seed decides when it does, so the loop
      // sleeps to let other contexts run until the state is set.
      while (context.PnpState != StateRemoved)
        drivertest::SleepFor(100 * drivertest::kMicrosecond);
      tk::WmiAnswer answer = QueryDevice(wmi, device);
      // This status differs from kLowerStatus, so it must come from the driver and not from the
      // stack below.
      EXPECT_EQ(answer.status, STATUS_DELETE_PENDING);
      EXPECT_EQ(answer.information, 0u);
      EXPECT_TRUE(lower.arrivals.empty());
      // The 1 left is the test's own reference, the resting one having gone with the removal; a
      // refusal that kept a reference would show 2.
      EXPECT_EQ(context.OutstandingIo, 1) << "the refusal takes no reference";
      // The last use of the context: once this reference is dropped the removal may finish and
      // free the device. The node is still read afterwards.
      routines.DropIoRef(&context);
      test.pnp.WaitUntilIdle();
      EXPECT_EQ(node.state, tk::DeviceNodeState::Removed);
    });
  });
}

TEST(WmiRemoval, ARemovalWaitsForARequestInsideTheLibrary) {
  support::ForEachSeed({1, kRemovalSeeds}, [&](std::uint64_t seed) {
    drivertest::DriverMachine test({.seed = seed});
    tk::WmiConsumer wmi(test.machine);
    test.RunClean([&] {
      tk::usb::HubPort& port = test.PlugDefault();
      tk::DeviceNode& node = *port.Node();
      PDEVICE_OBJECT device = port.PhysicalDevice()->AttachedDevice;
      DEVICE_CONTEXT& context = drivertest::ContextOf(port);
      KEVENT gate;
      // A notification event stays signalled once set, so every callback that reaches the gate
      // after that passes as well.
      KeInitializeEvent(&gate, NotificationEvent, FALSE);
      test.machine.Component<tk::WmiLibrary>().HoldCallbacksUntil(&gate);
      std::optional<tk::WmiAnswer> answer;
      // The query blocks at the gate, so it needs a context of its own, leaving this one free to
      // unplug the device and open the gate.
      test.machine.Spawn("wmi", [&] { answer = QueryDevice(wmi, device); });
      drivertest::SleepFor(drivertest::kMillisecond);
      ASSERT_FALSE(answer.has_value()) << "the request waits at the gate";
      EXPECT_EQ(context.OutstandingIo, 2) << "the request holds its reference";

      port.Unplug();
      drivertest::SleepFor(drivertest::kMillisecond);
      // The request took its reference before the removal began, so the removal must wait for it,
      // and the request still ends in success with the full block instead of being refused.
      ASSERT_NE(node.state, tk::DeviceNodeState::Removed) << "the removal waits for the request";
      EXPECT_EQ(context.PnpState, StateRemoved) << "once it has begun";
      EXPECT_FALSE(answer.has_value());

      KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
      test.pnp.WaitUntilIdle();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, STATUS_SUCCESS);
      ASSERT_EQ(answer->instances.size(), 1u);
      EXPECT_EQ(answer->instances[0].data, Block(kValueAtLoad));
      EXPECT_EQ(node.state, tk::DeviceNodeState::Removed);
      // The gate lives on this lambda's stack, so the library must let go of its address before
      // the lambda returns.
      test.machine.Component<tk::WmiLibrary>().HoldCallbacksUntil(nullptr);
    });
  });
}

} // namespace
