// The application side of WMI, playing the part of the WMI service: it asks every device
// registered with WMI for its registration information (IRP_MN_REGINFO), names the instances of
// each data block as WMI does (after the device instance of the physical device object, with
// "_0", "_1", ... appended, when the provider registers WMIREG_FLAG_INSTANCE_PDO), and reads and
// writes data blocks by GUID: all instances, one instance, one whole instance's data, one item.
// Every request is a real IRP_MJ_SYSTEM_CONTROL request with a WNODE buffer, sent to the top of
// the provider's stack, and what comes back is decoded from that buffer.
//
//   tk::WmiConsumer wmi(machine);
//   tk::WmiAnswer block = wmi.QuerySingleInstance(guid, wmi.InstanceNames(guid).front());
//   block.instances[0].data        // the instance's bytes
//
// Each buffer is followed by guard bytes: a provider that writes past the size WMI gave it bug
// checks PAGE_FAULT_BEYOND_END_OF_ALLOCATION (0xCD) when the request comes back. The calls run
// on a thread context at PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wdm/wdm.h"

namespace tk {

class Machine;

struct WmiDataBlockRegistration {
  GUID guid{};
  ULONG flags = 0;
  ULONG instanceCount = 0;
  PDEVICE_OBJECT pdo = nullptr; // with WMIREG_FLAG_INSTANCE_PDO
  std::vector<std::u16string> instanceNames;
};

struct WmiProvider {
  PDEVICE_OBJECT device = nullptr;
  // Of the last IRP_MN_REGINFO: a provider that failed it offers nothing.
  NTSTATUS status = STATUS_PENDING;
  std::u16string registryPath;
  std::u16string mofResourceName;
  std::vector<WmiDataBlockRegistration> blocks;
};

// One WMI request as the WMI service builds it. `buffer` is the WNODE that goes down; its size
// is Parameters.WMI.BufferSize. DataPath is the address of `guid`, or WMIREGISTER for a
// registration request.
struct WmiRequest {
  UCHAR minor = IRP_MN_QUERY_ALL_DATA;
  ULONG_PTR providerId = 0;
  GUID guid{};
  std::vector<std::uint8_t> buffer;
};

struct WmiInstance {
  std::u16string name;
  std::vector<std::uint8_t> data;
};

struct WmiAnswer {
  // What the request completed with; a WNODE_TOO_SMALL answer is STATUS_BUFFER_TOO_SMALL here,
  // with the size it asked for: the whole WNODE's, and for one instance its data's alone.
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::optional<ULONG> sizeNeeded;
  std::optional<ULONG> dataSizeNeeded;
  std::vector<WmiInstance> instances;
  // The buffer as it came back, `information` bytes of it meaningful.
  std::vector<std::uint8_t> buffer;
  // Set when the answer claims success but its WNODE cannot be read: what is wrong with it.
  std::string malformed;
};

class WmiConsumer {
 public:
  // Bytes after every buffer that no provider may touch.
  static constexpr std::size_t kGuardBytes = 64;
  // A query without a size asks again with the size a WNODE_TOO_SMALL names, this often.
  static constexpr int kMaxAttempts = 4;

  explicit WmiConsumer(Machine& machine) : machine_(machine) {}

  // Every registered device's registration, in order of registration.
  std::vector<WmiProvider> Providers();
  // The instance names of a data block over every provider, in order.
  std::vector<std::u16string> InstanceNames(const GUID& guid);

  // Every instance of the block, from every provider that registered it.
  WmiAnswer QueryAllData(const GUID& guid);
  // One instance; with `dataSize`, exactly that much room for the data and no second try.
  WmiAnswer QuerySingleInstance(const GUID& guid, std::u16string_view instance,
                                std::optional<ULONG> dataSize = std::nullopt);
  WmiAnswer SetSingleInstance(const GUID& guid, std::u16string_view instance,
                              std::span<const std::uint8_t> data);
  WmiAnswer SetSingleItem(const GUID& guid, std::u16string_view instance, ULONG itemId,
                          std::span<const std::uint8_t> data);

  // One request to the top of `device`'s stack, whatever it says: the answer and its buffer,
  // decoded as far as the minor code says what it holds.
  WmiAnswer Send(PDEVICE_OBJECT device, const WmiRequest& request);

  // The WNODE of a request about one instance of a block (query, change, item, method) for
  // `provider`, naming the instance by index, with `room` bytes for the data, which starts
  // with `data`. For IRP_MN_CHANGE_SINGLE_ITEM and IRP_MN_EXECUTE_METHOD `id` is the item or
  // method.
  static WmiRequest InstanceRequest(UCHAR minor, PDEVICE_OBJECT provider, const GUID& guid,
                                    ULONG instanceIndex, std::u16string_view name, ULONG id,
                                    std::span<const std::uint8_t> data, ULONG room);
  // The WNODE_ALL_DATA of a query with `size` bytes in all.
  static WmiRequest AllDataRequest(PDEVICE_OBJECT provider, const GUID& guid, ULONG size);

 private:
  struct Target {
    PDEVICE_OBJECT device = nullptr;
    ULONG index = 0;
  };

  std::optional<Target> FindInstance(const GUID& guid, std::u16string_view instance);
  // Send, to a provider that is still registered.
  WmiAnswer SendToProvider(PDEVICE_OBJECT device, const WmiRequest& request);
  WmiProvider AskRegistration(PDEVICE_OBJECT device);
  WmiAnswer Change(UCHAR minor, const GUID& guid, std::u16string_view instance, ULONG itemId,
                   std::span<const std::uint8_t> data);

  Machine& machine_;
};

} // namespace tk
