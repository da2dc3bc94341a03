// The WMI library and the WMI service's side of it with a provider of the test's own: where the
// instances of a block lie in a WNODE_ALL_DATA, the registration's too-small answer, and the
// checks on providers that delete a registered device, write past the buffer WMI gave, or
// neither complete nor pass down a request.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/expect.h"
#include "platform/machine/machine.h"
#include "platform/io/io_manager.h"
#include "platform/io/io_rules.h"
#include "platform/wmi/consumer.h"
#include "wdm/wdm.h"

namespace {

constexpr GUID kBlock = {0x5E1A0001, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

enum class Misbehaviour { None, WritesPastTheBuffer, LeavesTheRequest };

// The provider's record, in its device object's extension.
struct Provider {
  WMILIB_CONTEXT wmi;
  WMIGUIDREGINFO guid;
  std::vector<std::vector<std::uint8_t>> instances;
  Misbehaviour misbehaviour;
};

Provider& ProviderOf(PDEVICE_OBJECT device) { return **static_cast<Provider**>(device->DeviceExtension); }

NTSTATUS NTAPI QueryRegInfo(PDEVICE_OBJECT, PULONG flags, PUNICODE_STRING, PUNICODE_STRING* path,
                            PUNICODE_STRING mof, PDEVICE_OBJECT*) {
  static UNICODE_STRING registryPath = {0, 0, nullptr};
  *flags = 0;
  *path = &registryPath;
  RtlInitUnicodeString(mof, u"ProviderMof");
  return STATUS_SUCCESS;
}

// Each instance at the next 8-byte boundary, as the library asks.
NTSTATUS NTAPI QueryBlock(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG first, ULONG count,
                          PULONG lengths, ULONG available, PUCHAR buffer) {
  Provider& provider = ProviderOf(device);
  ULONG used = 0;
  for (ULONG i = first; i < first + count; ++i) {
    used = (used + 7) & ~7u;
    const std::vector<std::uint8_t>& data = provider.instances[i];
    if (used + data.size() <= available) {
      std::memcpy(buffer + used, data.data(), data.size());
      lengths[i - first] = static_cast<ULONG>(data.size());
    }
    used += static_cast<ULONG>(data.size());
  }
  if (provider.misbehaviour == Misbehaviour::WritesPastTheBuffer && buffer != nullptr)
    buffer[available] = 0;
  const NTSTATUS status = used <= available ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
  return WmiCompleteRequest(device, irp, status, used, IO_NO_INCREMENT);
}

NTSTATUS NTAPI DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
  Provider& provider = ProviderOf(device);
  SYSCTL_IRP_DISPOSITION disposition = IrpNotWmi;
  NTSTATUS status = WmiSystemControl(&provider.wmi, device, irp, &disposition);
  if (provider.misbehaviour == Misbehaviour::LeavesTheRequest)
    return status;
  if (disposition != IrpProcessed) {
    // The bottom of its stack: what is not its own ends here with the status it carries.
    status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  return status;
}

// Runs `body` on `machine` with a registered provider of `instances`, deregistered and deleted
// afterwards.
tk::RunResult WithProvider(tk::Machine& machine, std::vector<std::vector<std::uint8_t>> instances,
                           Misbehaviour misbehaviour,
                           const std::function<void(PDEVICE_OBJECT, tk::WmiConsumer&)>& body) {
    return machine.Run([&] {
      tk::IoManager& io = machine.Component<tk::IoManager>();
      PDRIVER_OBJECT driver = io.CreateDriverObject(u"\\Driver\\WmiProvider");
      driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
      Provider provider{};
      provider.guid = {&kBlock, static_cast<ULONG>(instances.size()), 0};
      provider.wmi.GuidCount = 1;
      provider.wmi.GuidList = &provider.guid;
      provider.wmi.QueryWmiRegInfo = QueryRegInfo;
      provider.wmi.QueryWmiDataBlock = QueryBlock;
      provider.instances = std::move(instances);
      provider.misbehaviour = misbehaviour;
      PDEVICE_OBJECT device = nullptr;
      ASSERT_EQ(IoCreateDevice(driver, sizeof(Provider*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                STATUS_SUCCESS);
      *static_cast<Provider**>(device->DeviceExtension) = &provider;
      device->Flags &= ~DO_DEVICE_INITIALIZING;
      ASSERT_EQ(IoWMIRegistrationControl(device, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
      tk::WmiConsumer consumer(machine);
      body(device, consumer);
      IoWMIRegistrationControl(device, WMIREG_ACTION_DEREGISTER);
      IoDeleteDevice(device);
      io.DeleteDriverObject(driver);
    });
}

TEST(WmiLibrary, EveryInstanceOfAQueryOfAllDataStartsOnAnEightByteBoundary) {
  const std::vector<std::vector<std::uint8_t>> instances = {{1, 2, 3}, {4, 5, 6, 7, 8, 9, 10, 11, 12}, {13}};
  tk::Machine machine;
  tk::ExpectCompleted(WithProvider(machine, instances, Misbehaviour::None, [&](PDEVICE_OBJECT device, tk::WmiConsumer& wmi) {
    // The slots of three instances end at 84, so the data starts at 88 and needs 8 + 16 + 1.
    tk::WmiAnswer tooSmall = wmi.Send(device, tk::WmiConsumer::AllDataRequest(device, kBlock, 100));
    EXPECT_EQ(tooSmall.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.information, sizeof(WNODE_TOO_SMALL));
    EXPECT_EQ(tooSmall.sizeNeeded, 88u + 25u);

    tk::WmiAnswer answer = wmi.Send(device, tk::WmiConsumer::AllDataRequest(device, kBlock, 113));
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.information, 113u);
    ASSERT_EQ(answer.instances.size(), 3u);
    const auto& wnode = *reinterpret_cast<const WNODE_ALL_DATA*>(answer.buffer.data());
    EXPECT_EQ(wnode.DataBlockOffset, 88u);
    EXPECT_EQ(wnode.WnodeHeader.BufferSize, 113u);
    const ULONG offsets[] = {88, 96, 112};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(wnode.OffsetInstanceDataAndLength[i].OffsetInstanceData, offsets[i]) << i;
      EXPECT_EQ(answer.instances[i].data, instances[i]) << i;
    }
    // The service's own loop comes to the same.
    tk::WmiAnswer all = wmi.QueryAllData(kBlock);
    ASSERT_EQ(all.instances.size(), 3u);
    EXPECT_EQ(all.instances[1].data, instances[1]);
  }));
}

TEST(WmiLibrary, ARegistrationBufferTooSmallCarriesTheSizeNeeded) {
  tk::Machine machine;
  tk::ExpectCompleted(WithProvider(machine, {{1}}, Misbehaviour::None, [&](PDEVICE_OBJECT device, tk::WmiConsumer& wmi) {
    // The record, one data block, an empty registry path and "ProviderMof" counted.
    const ULONG needed = sizeof(WMIREGINFOW) + sizeof(WMIREGGUIDW) + 2 + 2 + 22;
    struct Case {
      std::size_t size;
      NTSTATUS status;
      ULONG_PTR information;
    };
    const Case cases[] = {
        {2, STATUS_BUFFER_TOO_SMALL, 0},
        {4, STATUS_BUFFER_TOO_SMALL, sizeof(ULONG)},
        {needed - 1, STATUS_BUFFER_TOO_SMALL, sizeof(ULONG)},
        {needed, STATUS_SUCCESS, needed},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.size << " bytes");
      tk::WmiRequest request;
      request.minor = IRP_MN_REGINFO;
      request.providerId = reinterpret_cast<ULONG_PTR>(device);
      request.buffer.assign(c.size, 0);
      tk::WmiAnswer answer = wmi.Send(device, request);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.information, c.information);
      ULONG reported = 0;
      std::memcpy(&reported, answer.buffer.data(), std::min<std::size_t>(c.size, sizeof reported));
      if (c.information != 0) {
        EXPECT_EQ(reported, needed);
      }
    }
    std::vector<tk::WmiProvider> providers = wmi.Providers();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0].mofResourceName, u"ProviderMof");
    EXPECT_TRUE(providers[0].blocks.at(0).instanceNames.empty()) << "no names without a PDO";
  }));
}

TEST(WmiLibrary, ProvidersThatBreakTheRulesBugCheck) {
  struct Case {
    const char* what;
    Misbehaviour misbehaviour;
    bool deleteRegistered;
    std::uint32_t code;
    std::uintptr_t parameter1;
  };
  const Case cases[] = {
      {"a device deleted while registered", Misbehaviour::None, true,
       tk::bugcheck::kDriverVerifierIoManagerViolation,
       tk::io_violation::kDeletedWhileRegisteredWithWmi},
      {"a write past the buffer", Misbehaviour::WritesPastTheBuffer, false, 0xCD, 0},
      {"a request neither completed nor passed down", Misbehaviour::LeavesTheRequest, false,
       tk::bugcheck::kDriverVerifierIoManagerViolation, tk::io_violation::kNeitherPassedNorCompleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tk::Machine machine;
    tk::RunResult result = WithProvider(machine, {{1, 2, 3, 4}}, c.misbehaviour, [&](PDEVICE_OBJECT device, tk::WmiConsumer& wmi) {
      if (c.deleteRegistered) {
        IoDeleteDevice(device);
        return;
      }
      // A known minor code that the library hands back: not WMI, so the dispatch routine must
      // still complete or pass it on.
      tk::WmiRequest request = tk::WmiConsumer::AllDataRequest(device, kBlock, 128);
      if (c.misbehaviour == Misbehaviour::LeavesTheRequest)
        request.minor = 0x0A;
      wmi.Send(device, request);
    });
    if (c.parameter1 != 0)
      EXPECT_TRUE(tk::BugCheckWas(result, c.code, c.parameter1));
    else
      EXPECT_TRUE(tk::BugCheckWas(result, c.code));
  }
}

} // namespace
