/*
 * Plays the WMI side of IRP_MJ_SYSTEM_CONTROL: it builds a WNODE request, sends it to a registered
 * device and decodes the reply into a WmiAnswer. Queries and changes first ask the registered
 * devices for their data blocks, which yields the target device and instance index. SendToProvider
 * then checks that the device is still registered, and Send issues the IRP, checks the guard bytes
 * behind the buffer and calls Decode. Offsets and lengths in a reply come from the provider, so
 * they are checked against the returned byte count before use. Queries that come back too small
 * are repeated with the size the provider asked for.
 */
#include "platform/wmi/consumer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/machine/machine.h"
#include "platform/io/io_manager.h"
#include "platform/verifier/bugcheck.h"
#include "platform/wmi/registration.h"

namespace tk {
namespace {

constexpr std::uint32_t kPageFaultBeyondEndOfAllocation = 0xCD;
// Fills the bytes behind a request's buffer, so that a changed byte there shows a write past its
// end.
constexpr std::uint8_t kGuardFill = 0xB7;
constexpr ULONG kAlignment = 8;
// The first buffer of a registration request: too small for most, which then say how much.
constexpr ULONG kFirstRegistrationBuffer = 64;
// A query without a size starts with no room for data at all, so the size needed comes back.
constexpr ULONG kFirstAllDataBuffer = sizeof(WNODE_TOO_SMALL);

// Rounds up to a multiple of kAlignment, which must be a power of two for the mask to work: 74 + 7
// = 81, masked to 80, while 72 stays 72.
constexpr std::uint64_t AlignUp(std::uint64_t value) {
  return (value + kAlignment - 1) & ~std::uint64_t{kAlignment - 1};
}

// Copies a T out of the bytes, or returns false if it does not fit. Testing the offset first keeps
// the subtraction from wrapping: with 10 bytes, a 4-byte value at offset 8 fails because only 2
// remain. The memcpy allows offsets that are not aligned for T.
template <class T> bool Read(std::span<const std::uint8_t> bytes, std::uint64_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
    return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// A counted UTF-16 string: a USHORT byte count and the characters.
bool ReadCounted(std::span<const std::uint8_t> bytes, std::uint64_t offset, std::u16string& out) {
  USHORT length = 0;
  // The length counts bytes, so an odd one cannot be UTF-16. Once Read has succeeded the two
  // subtractions cannot wrap; a length of zero gives an empty string.
  if (!Read(bytes, offset, length) || length % 2 != 0 ||
      bytes.size() - offset - sizeof length < length)
    return false;
  out.resize(length / 2);
  std::memcpy(out.data(), bytes.data() + offset + sizeof length, length);
  return true;
}

// The caller must have sized the buffer for the count and the text; nothing is checked here.
void PutCounted(std::vector<std::uint8_t>& bytes, std::size_t offset, std::u16string_view text) {
  const auto length = static_cast<USHORT>(text.size() * sizeof(char16_t));
  std::memcpy(bytes.data() + offset, &length, sizeof length);
  std::memcpy(bytes.data() + offset + sizeof length, text.data(), length);
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Builds the static instance name from the device's instance path, an underscore and the index, so
// index 0 ends in "_0". A device without a record gets "?" in place of the path.
std::u16string InstanceName(Machine& machine, PDEVICE_OBJECT pdo, ULONG index) {
  DeviceRecord* record = machine.Component<IoManager>().Devices().Find(pdo);
  std::u16string name = record != nullptr ? record->instancePath : u"?";
  for (char c : "_" + std::to_string(index))
    name.push_back(static_cast<char16_t>(c));
  return name;
}

// The buffer is `size` usable bytes followed by guard bytes. The first changed guard byte is
// reported: with size 64 and a change at index 66, the third parameter is 2 and the sentence says
// 3 bytes.
void CheckGuard(std::span<const std::uint8_t> buffer, std::size_t size) {
  for (std::size_t i = size; i < buffer.size(); ++i) {
    if (buffer[i] == kGuardFill)
      continue;
    BugCheckF(kPageFaultBeyondEndOfAllocation, reinterpret_cast<std::uintptr_t>(&buffer[i]), size,
              i - size, 0,
              "a WMI provider wrote %zu bytes past the end of the %zu-byte buffer WMI gave it",
              i - size + 1, size);
  }
}

// The data of a single-instance WNODE that came back: DataBlockOffset and SizeDataBlock.
// A method's output sits as an instance's data does, behind one more field.
void DecodeSingleInstance(UCHAR minor, WmiAnswer& answer) {
  std::span<const std::uint8_t> bytes(answer.buffer.data(), answer.information);
  const bool method = minor == IRP_MN_EXECUTE_METHOD;
  ULONG offset = 0, size = 0;
  // Both fields must lie within the returned bytes, and so must the block they describe. Comparing
  // the size with what remains after the offset avoids an addition that could overflow.
  if (!Read(bytes, method ? offsetof(WNODE_METHOD_ITEM, DataBlockOffset)
                          : offsetof(WNODE_SINGLE_INSTANCE, DataBlockOffset), offset) ||
      !Read(bytes, method ? offsetof(WNODE_METHOD_ITEM, SizeDataBlock)
                          : offsetof(WNODE_SINGLE_INSTANCE, SizeDataBlock), size) ||
      offset > bytes.size() || bytes.size() - offset < size) {
    answer.malformed = "the instance's data lies outside what came back";
    return;
  }
  // The name is left empty because only the caller knows which instance it asked for.
  answer.instances.push_back({u"", {bytes.begin() + offset, bytes.begin() + offset + size}});
}

// Walks the table of offset and length pairs. The count is the provider's claim, but the loop ends
// at the first slot or block outside the returned bytes: a count of 1000 with only two valid slots
// stops at instance 2. The instances already decoded are then dropped, so a malformed answer
// carries none.
void DecodeAllData(WmiAnswer& answer) {
  std::span<const std::uint8_t> bytes(answer.buffer.data(), answer.information);
  ULONG count = 0;
  if (!Read(bytes, offsetof(WNODE_ALL_DATA, InstanceCount), count)) {
    answer.malformed = "no WNODE_ALL_DATA came back";
    return;
  }
  for (ULONG i = 0; i < count; ++i) {
    OFFSETINSTANCEDATAANDLENGTH slot{};
    // Computed in 64 bits so that a large count cannot wrap the offset back into the buffer.
    const std::uint64_t at = offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength) +
                             std::uint64_t{i} * sizeof slot;
    if (!Read(bytes, at, slot) || slot.OffsetInstanceData > bytes.size() ||
        bytes.size() - slot.OffsetInstanceData < slot.LengthInstanceData) {
      answer.malformed = "instance " + std::to_string(i) + " lies outside what came back";
      answer.instances.clear();
      return;
    }
    const auto begin = bytes.begin() + slot.OffsetInstanceData;
    answer.instances.push_back({u"", {begin, begin + slot.LengthInstanceData}});
  }
}

bool ReturnsWnodeData(UCHAR minor) {
  return minor == IRP_MN_QUERY_ALL_DATA || minor == IRP_MN_QUERY_SINGLE_INSTANCE ||
         minor == IRP_MN_EXECUTE_METHOD;
}

// Where the data of a request about one instance starts, as the request itself says.
std::optional<ULONG> DataOffsetOf(const WmiRequest& request) {
  std::span<const std::uint8_t> bytes(request.buffer);
  ULONG offset = 0;
  if (request.minor == IRP_MN_QUERY_SINGLE_INSTANCE &&
      Read(bytes, offsetof(WNODE_SINGLE_INSTANCE, DataBlockOffset), offset))
    return offset;
  if (request.minor == IRP_MN_EXECUTE_METHOD &&
      Read(bytes, offsetof(WNODE_METHOD_ITEM, DataBlockOffset), offset))
    return offset;
  return std::nullopt;
}

// Interprets the reply to a request that returns a WNODE; for other requests, and for failures,
// the answer keeps just its status and bytes. A reply that cannot be parsed is noted in
// `malformed` and its status stays as the provider set it.
void Decode(const WmiRequest& request, WmiAnswer& answer) {
  if (!ReturnsWnodeData(request.minor) || !NT_SUCCESS(answer.status))
    return;
  std::span<const std::uint8_t> bytes(answer.buffer.data(), answer.information);
  WNODE_HEADER header{};
  if (!Read(bytes, 0, header)) {
    answer.malformed = "no WNODE came back";
    return;
  }
  // A provider reports a short buffer with a successful status and this flag. The status is
  // changed to STATUS_BUFFER_TOO_SMALL so that the retry loops of the queries can test for it.
  if ((header.Flags & WNODE_FLAG_TOO_SMALL) != 0) {
    ULONG needed = 0;
    if (!Read(bytes, offsetof(WNODE_TOO_SMALL, SizeNeeded), needed)) {
      answer.malformed = "a WNODE_TOO_SMALL without the size needed";
      return;
    }
    answer.status = STATUS_BUFFER_TOO_SMALL;
    answer.sizeNeeded = needed;
    // The offset is taken from the request because the provider may have overwritten the answer's
    // copy. If 96 bytes are needed and data starts at 80, the data needs 16. A request for the
    // same name with room 16 then has exactly 96 bytes. If the size needed is below the offset, no
    // data size is reported.
    std::optional<ULONG> offset = DataOffsetOf(request);
    if (offset && needed >= *offset)
      answer.dataSizeNeeded = needed - *offset;
    return;
  }
  if (request.minor == IRP_MN_QUERY_ALL_DATA)
    DecodeAllData(answer);
  else
    DecodeSingleInstance(request.minor, answer);
}

// An answer for a request that was never sent: a status, with no bytes and no instances.
WmiAnswer Refused(NTSTATUS status) {
  WmiAnswer answer;
  answer.status = status;
  return answer;
}

} // namespace

// Lays out one buffer as the fixed WNODE fields, the counted instance name, padding to 8 bytes,
// then the data. `room` reserves space for data coming back and `data` is what goes in; the buffer
// fits the larger.
WmiRequest WmiConsumer::InstanceRequest(UCHAR minor, PDEVICE_OBJECT provider, const GUID& guid,
                                        ULONG instanceIndex, std::u16string_view name, ULONG id,
                                        std::span<const std::uint8_t> data, ULONG room) {
  // The three instance WNODEs share their first fields; the item and the method have one more
  // before DataBlockOffset.
  const bool withId = minor == IRP_MN_CHANGE_SINGLE_ITEM || minor == IRP_MN_EXECUTE_METHOD;
  const std::size_t nameOffset = withId ? offsetof(WNODE_SINGLE_ITEM, VariableData)
                                        : offsetof(WNODE_SINGLE_INSTANCE, VariableData);
  // With the name at offset 64, four characters end at 64 + 2 + 8 = 74, so the data starts at 80.
  const std::uint64_t dataOffset = AlignUp(nameOffset + sizeof(USHORT) + name.size() * 2);
  const std::uint64_t dataRoom = std::max<std::uint64_t>(room, data.size());
  WmiRequest request;
  request.minor = minor;
  request.providerId = reinterpret_cast<ULONG_PTR>(provider);
  request.guid = guid;
  request.buffer.assign(dataOffset + dataRoom, 0);
  auto& header = *reinterpret_cast<PWNODE_HEADER>(request.buffer.data());
  header.BufferSize = static_cast<ULONG>(request.buffer.size());
  header.ProviderId = static_cast<ULONG>(request.providerId);
  header.Guid = guid;
  header.Flags = WNODE_FLAG_STATIC_INSTANCE_NAMES |
                 (minor == IRP_MN_CHANGE_SINGLE_ITEM ? WNODE_FLAG_SINGLE_ITEM
                  : minor == IRP_MN_EXECUTE_METHOD   ? WNODE_FLAG_METHOD_ITEM
                                                     : WNODE_FLAG_SINGLE_INSTANCE);
  // OffsetInstanceName and InstanceIndex sit alike in all three.
  auto& instance = *reinterpret_cast<PWNODE_SINGLE_INSTANCE>(request.buffer.data());
  instance.OffsetInstanceName = static_cast<ULONG>(nameOffset);
  instance.InstanceIndex = instanceIndex;
  PutCounted(request.buffer, nameOffset, name);
  // The item and method forms have ItemId ahead of DataBlockOffset, so these fields must be
  // written through the wider structure. Writing them through `instance` would put the offset
  // where the id belongs.
  if (withId) {
    auto& item = *reinterpret_cast<PWNODE_SINGLE_ITEM>(request.buffer.data());
    item.ItemId = id;
    item.DataBlockOffset = static_cast<ULONG>(dataOffset);
    // The size covers only the data supplied. Reserved room shows in BufferSize alone, so a query
    // starts with a data size of zero.
    item.SizeDataItem = static_cast<ULONG>(data.size());
  } else {
    instance.DataBlockOffset = static_cast<ULONG>(dataOffset);
    instance.SizeDataBlock = static_cast<ULONG>(data.size());
  }
  std::copy(data.begin(), data.end(), request.buffer.begin() + static_cast<std::ptrdiff_t>(dataOffset));
  return request;
}

// The buffer is exactly `size` bytes, and the header is written only if it fits. BufferSize tells
// the provider how much it may fill.
WmiRequest WmiConsumer::AllDataRequest(PDEVICE_OBJECT provider, const GUID& guid, ULONG size) {
  WmiRequest request;
  request.minor = IRP_MN_QUERY_ALL_DATA;
  request.providerId = reinterpret_cast<ULONG_PTR>(provider);
  request.guid = guid;
  request.buffer.assign(std::max<std::size_t>(size, sizeof(WNODE_HEADER)), 0);
  request.buffer.resize(size);
  if (size >= sizeof(WNODE_HEADER)) {
    auto& header = *reinterpret_cast<PWNODE_HEADER>(request.buffer.data());
    header.BufferSize = size;
    header.ProviderId = static_cast<ULONG>(request.providerId);
    header.Guid = guid;
    header.Flags = WNODE_FLAG_ALL_DATA;
  }
  return request;
}

// Sends one request and waits for it to finish. The request is copied into the answer's buffer,
// which the provider overwrites, so the caller can still read the original or send it again.
WmiAnswer WmiConsumer::Send(PDEVICE_OBJECT device, const WmiRequest& request) {
  const std::size_t size = request.buffer.size();
  WmiAnswer answer;
  answer.buffer.assign(size + kGuardBytes, kGuardFill);
  std::copy(request.buffer.begin(), request.buffer.end(), answer.buffer.begin());
  // DataPath needs a GUID that can be written to and that lives until the IRP completes; the
  // request is const, so a local copy serves.
  GUID guid = request.guid;

  IoManager& io = machine_.Component<IoManager>();
  PIRP irp = io.AllocateRequest(device);
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  location->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
  location->MinorFunction = request.minor;
  location->Parameters.WMI.ProviderId = request.providerId;
  const bool registration = request.minor == IRP_MN_REGINFO || request.minor == IRP_MN_REGINFO_EX;
  // For a registration request DataPath carries the WMIREGISTER value itself; for the others it
  // points to the GUID.
  location->Parameters.WMI.DataPath =
      registration ? reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(WMIREGISTER)) : &guid;
  location->Parameters.WMI.BufferSize = static_cast<ULONG>(size);
  location->Parameters.WMI.Buffer = size != 0 ? answer.buffer.data() : nullptr;
  // A driver that does not handle the request passes it on or completes it with the status
  // unchanged, so this is what an unhandled request reports.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  const IO_STATUS_BLOCK result = io.SendAndWait(device, irp);

  // Must run before the resize below, which cuts the guard bytes off.
  CheckGuard(answer.buffer, size);
  answer.buffer.resize(size);
  answer.status = result.Status;
  // The byte count is capped at the buffer's size because the decoders build their spans from it;
  // an excessive claim is recorded as malformed.
  answer.information = std::min<ULONG_PTR>(result.Information, size);
  if (result.Information > size)
    answer.malformed = "the request says it returned more than its buffer holds";
  Decode(request, answer);
  return answer;
}

// The provider was found some kernel calls ago (each a point where another context runs): a
// removal may have deregistered and deleted it since, and WMI sends nothing to a device that has
// left it. From the test here to the call's return the I/O manager holds the device object.
WmiAnswer WmiConsumer::SendToProvider(PDEVICE_OBJECT device, const WmiRequest& request) {
  if (!machine_.Component<WmiRegistrations>().IsRegistered(device))
    return Refused(STATUS_WMI_INSTANCE_NOT_FOUND);
  return Send(device, request);
}

// Asks a device which data blocks it provides. The first try uses a small buffer; if the provider
// answers with the size it needs, one second try uses that size. Whatever that returns is final,
// and a failure is left in the provider's status.
WmiProvider WmiConsumer::AskRegistration(PDEVICE_OBJECT device) {
  WmiProvider provider;
  provider.device = device;
  WmiRequest request;
  request.minor = IRP_MN_REGINFO;
  request.providerId = reinterpret_cast<ULONG_PTR>(device);
  request.buffer.assign(kFirstRegistrationBuffer, 0);
  WmiAnswer answer = SendToProvider(device, request);
  ULONG needed = 0;
  // The reply counts as a size only if it is exactly one ULONG and larger than the buffer just
  // tried. Repeating with the same or a smaller buffer could not help.
  if (answer.status == STATUS_BUFFER_TOO_SMALL && answer.information == sizeof(ULONG) &&
      Read(std::span<const std::uint8_t>(answer.buffer), 0, needed) && needed > request.buffer.size()) {
    request.buffer.assign(needed, 0);
    answer = SendToProvider(device, request);
  }
  provider.status = answer.status;
  if (!NT_SUCCESS(answer.status))
    return provider;

  std::span<const std::uint8_t> bytes(answer.buffer.data(), answer.information);
  WMIREGINFOW info{};
  // RegistryPath and MofResourceName are offsets from the start of the reply to counted strings;
  // if either does not fit, the registration is rejected.
  if (!Read(bytes, 0, info) || !ReadCounted(bytes, info.RegistryPath, provider.registryPath) ||
      !ReadCounted(bytes, info.MofResourceName, provider.mofResourceName)) {
    provider.status = STATUS_INVALID_PARAMETER;
    return provider;
  }
  for (ULONG i = 0; i < info.GuidCount; ++i) {
    WMIREGGUIDW entry{};
    // The GUID entries follow the fixed part directly. An entry beyond the returned bytes ends the
    // loop, whatever GuidCount claims.
    if (!Read(bytes, sizeof(WMIREGINFOW) + std::uint64_t{i} * sizeof entry, entry)) {
      provider.status = STATUS_INVALID_PARAMETER;
      return provider;
    }
    WmiDataBlockRegistration block;
    block.guid = entry.Guid;
    block.flags = entry.Flags;
    block.instanceCount = entry.InstanceCount;
    // Pdo is meaningful only with this flag. Blocks without it get no instance names, so
    // FindInstance cannot match them.
    if ((entry.Flags & WMIREG_FLAG_INSTANCE_PDO) != 0) {
      block.pdo = reinterpret_cast<PDEVICE_OBJECT>(entry.Pdo);
      for (ULONG index = 0; index < entry.InstanceCount; ++index)
        block.instanceNames.push_back(InstanceName(machine_, block.pdo, index));
    }
    provider.blocks.push_back(std::move(block));
  }
  return provider;
}

// Asks the devices anew on each call and stores nothing, so callers see current registrations at
// the cost of a registration request to each device.
std::vector<WmiProvider> WmiConsumer::Providers() {
  std::vector<WmiProvider> providers;
  for (PDEVICE_OBJECT device : machine_.Component<WmiRegistrations>().Devices())
    providers.push_back(AskRegistration(device));
  return providers;
}

std::vector<std::u16string> WmiConsumer::InstanceNames(const GUID& guid) {
  std::vector<std::u16string> names;
  for (const WmiProvider& provider : Providers()) {
    for (const WmiDataBlockRegistration& block : provider.blocks) {
      if (SameGuid(block.guid, guid))
        names.insert(names.end(), block.instanceNames.begin(), block.instanceNames.end());
    }
  }
  return names;
}

// Finds the first block of this GUID that lists the name. The name's position is the index sent to
// the provider: the second name in a block gives InstanceIndex 1. The order of instanceNames must
// therefore match the provider's own numbering.
std::optional<WmiConsumer::Target> WmiConsumer::FindInstance(const GUID& guid,
                                                             std::u16string_view instance) {
  for (const WmiProvider& provider : Providers()) {
    for (const WmiDataBlockRegistration& block : provider.blocks) {
      if (!SameGuid(block.guid, guid))
        continue;
      auto found = std::find(block.instanceNames.begin(), block.instanceNames.end(), instance);
      if (found != block.instanceNames.end())
        return Target{provider.device, static_cast<ULONG>(found - block.instanceNames.begin())};
    }
  }
  return std::nullopt;
}

// Collects the instances of each registered block with this GUID into one answer. The status stays
// STATUS_WMI_GUID_NOT_FOUND if no block matches.
WmiAnswer WmiConsumer::QueryAllData(const GUID& guid) {
  WmiAnswer all;
  all.status = STATUS_WMI_GUID_NOT_FOUND;
  for (const WmiProvider& provider : Providers()) {
    for (const WmiDataBlockRegistration& block : provider.blocks) {
      if (!SameGuid(block.guid, guid))
        continue;
      ULONG size = kFirstAllDataBuffer;
      WmiAnswer answer;
      // The first try has room only for a WNODE_TOO_SMALL; each later one uses the size last
      // reported. The limit stops a provider that keeps raising its demand from looping forever,
      // and the last answer then stands.
      for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        answer = SendToProvider(provider.device, AllDataRequest(provider.device, guid, size));
        if (answer.status != STATUS_BUFFER_TOO_SMALL || !answer.sizeNeeded)
          break;
        size = *answer.sizeNeeded;
      }
      // One failed or malformed reply becomes the whole result, so instances gathered from earlier
      // blocks are not returned with it.
      if (!NT_SUCCESS(answer.status) || !answer.malformed.empty())
        return answer;
      for (std::size_t i = 0; i < answer.instances.size(); ++i) {
        // Replies carry data in index order, so names are matched by position. Instances beyond
        // the registered names keep an empty name.
        if (i < block.instanceNames.size())
          answer.instances[i].name = block.instanceNames[i];
        all.instances.push_back(std::move(answer.instances[i]));
      }
      all.status = answer.status;
      // The total of the byte counts of the replies; the combined answer has no buffer of its own.
      all.information += answer.information;
    }
  }
  return all;
}

WmiAnswer WmiConsumer::QuerySingleInstance(const GUID& guid, std::u16string_view instance,
                                           std::optional<ULONG> dataSize) {
  std::optional<Target> target = FindInstance(guid, instance);
  if (!target)
    return Refused(STATUS_WMI_INSTANCE_NOT_FOUND);
  ULONG room = dataSize.value_or(0);
  WmiAnswer answer;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    answer = SendToProvider(target->device, InstanceRequest(IRP_MN_QUERY_SINGLE_INSTANCE, target->device,
                                                  guid, target->index, instance, 0, {}, room));
    // A caller that gave a size gets the first answer, even one that says the buffer is too small.
    // Otherwise the request is repeated with the room the provider asked for, up to kMaxAttempts
    // times.
    if (dataSize || answer.status != STATUS_BUFFER_TOO_SMALL || !answer.dataSizeNeeded)
      break;
    room = *answer.dataSizeNeeded;
  }
  for (WmiInstance& decoded : answer.instances)
    decoded.name = std::u16string(instance);
  return answer;
}

// Shared path of both setters: resolves the name to a device and index, then sends the new data
// once. Decode leaves the reply alone for these requests, so the provider's status is the result.
WmiAnswer WmiConsumer::Change(UCHAR minor, const GUID& guid, std::u16string_view instance,
                              ULONG itemId, std::span<const std::uint8_t> data) {
  std::optional<Target> target = FindInstance(guid, instance);
  if (!target)
    return Refused(STATUS_WMI_INSTANCE_NOT_FOUND);
  return SendToProvider(target->device, InstanceRequest(minor, target->device, guid, target->index,
                                              instance, itemId, data,
                                              static_cast<ULONG>(data.size())));
}

WmiAnswer WmiConsumer::SetSingleInstance(const GUID& guid, std::u16string_view instance,
                                         std::span<const std::uint8_t> data) {
  // The item id of 0 is a filler: InstanceRequest writes an id only for item and method requests.
  return Change(IRP_MN_CHANGE_SINGLE_INSTANCE, guid, instance, 0, data);
}

WmiAnswer WmiConsumer::SetSingleItem(const GUID& guid, std::u16string_view instance, ULONG itemId,
                                     std::span<const std::uint8_t> data) {
  return Change(IRP_MN_CHANGE_SINGLE_ITEM, guid, instance, itemId, data);
}

} // namespace tk
