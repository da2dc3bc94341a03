/*
 * Turns a WMI system control request into a call to the provider's callback, and turns what the
 * callback reports into a finished WNODE. WmiSystemControl picks out the requests meant for this
 * device and answers registration itself from QueryWmiRegInfo. The others are matched to a GUID in
 * the provider's list, and their buffer and instance are checked before a callback runs. Requests
 * refused on the way are completed by Complete, while a callback is expected to finish its own
 * through WmiCompleteRequest. The two halves share only the WNODE: QueryAllData writes the
 * instance count and data offset there, and DataOffsetOf and FinishData read them back.
 */
#include "platform/rtl/status_names.h"
#include "platform/wmi/library.h"

#include <cstddef>
#include <cstring>

#include "platform/machine/machine.h"
#include "platform/io/request_names.h"
#include "platform/ke/trace.h"
#include "platform/verifier/verifier.h"

namespace tk {

// The wait has no timeout and is not alertable, so a gate that is never signalled holds the
// request for good.
void WmiLibrary::PassGate() {
  if (gate_ != nullptr)
    KeWaitForSingleObject(gate_, Executive, KernelMode, FALSE, nullptr);
}

namespace {

constexpr ULONG kAlignment = 8;
constexpr std::uint64_t kMaxUlong = 0xFFFFFFFFu;

// Rounds up to a multiple of 8: 13 becomes 16, and 8 stays 8. The mask works only while kAlignment
// is a power of two.
constexpr ULONG AlignUp(ULONG value) { return (value + kAlignment - 1) & ~(kAlignment - 1); }

// The WMI minor codes run from 0 to IRP_MN_EXECUTE_METHOD (9); IRP_MN_REGINFO_EX (11) stands
// apart, so 10 is refused.
bool IsWmiMinor(UCHAR minor) {
  return minor <= IRP_MN_EXECUTE_METHOD || minor == IRP_MN_REGINFO_EX;
}

// The status is returned from the parameter because the IRP may be gone once IoCompleteRequest has
// run. Callers return at once and touch neither the request nor its buffer again.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// One request on its way through the library. It owns nothing: the stack location and the buffer
// belong to the IRP, so it is of use only until the IRP is completed.
struct Request {
  PWMILIB_CONTEXT context;
  PDEVICE_OBJECT device;
  PIRP irp;
  IO_STACK_LOCATION& location;

  PUCHAR Buffer() const { return static_cast<PUCHAR>(location.Parameters.WMI.Buffer); }
  ULONG BufferSize() const { return location.Parameters.WMI.BufferSize; }
  template <class T> T& Wnode() const { return *reinterpret_cast<T*>(Buffer()); }
  // False for a missing buffer whatever its stated size, so a true answer is what permits a call
  // to Wnode.
  bool Holds(std::size_t size) const { return Buffer() != nullptr && BufferSize() >= size; }
};

// The index of the request's data block in the provider's list, if it names one of them.
bool FindGuid(const Request& request, ULONG& index) {
  const GUID* guid = static_cast<const GUID*>(request.location.Parameters.WMI.DataPath);
  if (guid == nullptr)
    return false;
  // GUIDs are compared byte by byte and the first match wins, so a GUID listed twice is served
  // under its lower index. Entries without a GUID are passed over, but still count towards the
  // index that the callbacks receive.
  for (ULONG i = 0; i < request.context->GuidCount; ++i) {
    const WMIGUIDREGINFO& entry = request.context->GuidList[i];
    if (entry.Guid != nullptr && std::memcmp(entry.Guid, guid, sizeof(GUID)) == 0) {
      index = i;
      return true;
    }
  }
  return false;
}

// A counted UTF-16 string appended at `offset`, 2-byte aligned; the offset after it.
ULONG PutCountedString(PUCHAR buffer, ULONG offset, const UNICODE_STRING& text) {
  // The prefix counts bytes, not characters, and no terminator follows: a three-letter name is
  // written as the number 6 and six bytes of text, 8 bytes in all.
  USHORT length = text.Length;
  std::memcpy(buffer + offset, &length, sizeof length);
  if (length != 0)
    std::memcpy(buffer + offset + sizeof length, text.Buffer, length);
  return offset + sizeof length + length;
}

// Must agree with what PutCountedString writes, since the offsets are computed from it before
// anything is copied. A null string still takes the 2 bytes of its zero length.
ULONG CountedSize(const UNICODE_STRING* text) {
  return sizeof(USHORT) + (text != nullptr ? text->Length : 0);
}

NTSTATUS RegistrationInfo(const Request& request) {
  ULONG flags = 0;
  UNICODE_STRING instanceName{};
  PUNICODE_STRING registryPath = nullptr;
  UNICODE_STRING mofResourceName{};
  PDEVICE_OBJECT pdo = nullptr;
  if (request.context->QueryWmiRegInfo == nullptr)
    return Complete(request.irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  // Nothing has been written to the buffer yet: the size of the answer depends on the strings that
  // the callback returns.
  CurrentMachine().Component<WmiLibrary>().PassGate();
  NTSTATUS status = request.context->QueryWmiRegInfo(request.device, &flags, &instanceName,
                                                     &registryPath, &mofResourceName, &pdo);
  if (!NT_SUCCESS(status))
    return Complete(request.irp, status, 0);

  // The PDO wins when the provider sets both naming flags. A PDO flag without a device object does
  // not count, and then a base name flag can still apply.
  const bool byPdo = (flags & WMIREG_FLAG_INSTANCE_PDO) != 0 && pdo != nullptr;
  const bool byBaseName = !byPdo && (flags & WMIREG_FLAG_INSTANCE_BASENAME) != 0;
  const ULONG guids = request.context->GuidCount;
  // The layout is the fixed part, one WMIREGGUIDW per GUID, the registry path, the MOF resource
  // name and, only when instances are named by it, the base name. With a path of 10 bytes and an
  // empty MOF name, the MOF name starts 12 bytes after the path and the base name 2 bytes after
  // that.
  const ULONG pathOffset = sizeof(WMIREGINFOW) + guids * sizeof(WMIREGGUIDW);
  const ULONG mofOffset = pathOffset + CountedSize(registryPath);
  const ULONG baseNameOffset = mofOffset + CountedSize(&mofResourceName);
  const ULONG needed = baseNameOffset + (byBaseName ? CountedSize(&instanceName) : 0);

  NTSTATUS result = STATUS_SUCCESS;
  ULONG_PTR information = needed;
  if (!request.Holds(needed)) {
    // The size needed goes back in the first ULONG, when there is room for that much.
    result = STATUS_BUFFER_TOO_SMALL;
    // Unlike the data queries, registration keeps STATUS_BUFFER_TOO_SMALL as the request's status
    // and returns a bare ULONG, not a WNODE_TOO_SMALL. With less than 4 bytes of room only the
    // status goes back.
    information = 0;
    if (request.Holds(sizeof(ULONG))) {
      std::memcpy(request.Buffer(), &needed, sizeof needed);
      information = sizeof(ULONG);
    }
  } else {
    PUCHAR buffer = request.Buffer();
    // Clearing first gives a defined value to what the loop may leave out: the GUID of an entry
    // without one, and the naming field of blocks named neither by PDO nor by base name.
    std::memset(buffer, 0, needed);
    auto& info = request.Wnode<WMIREGINFOW>();
    info.BufferSize = needed;
    info.GuidCount = guids;
    info.RegistryPath = pathOffset;
    info.MofResourceName = mofOffset;
    for (ULONG i = 0; i < guids; ++i) {
      const WMIGUIDREGINFO& entry = request.context->GuidList[i];
      WMIREGGUIDW& out = info.WmiRegGuid[i];
      if (entry.Guid != nullptr)
        out.Guid = *entry.Guid;
      out.InstanceCount = entry.InstanceCount;
      out.Flags = entry.Flags;
      // The provider names its instances one way for the whole registration, while the WMIREGGUIDW
      // records it per block, so the flag and the PDO or name offset are repeated in each. All
      // blocks share the single copy of the base name.
      if (byPdo) {
        out.Flags |= WMIREG_FLAG_INSTANCE_PDO;
        out.Pdo = reinterpret_cast<ULONG_PTR>(pdo);
      } else if (byBaseName) {
        out.Flags |= WMIREG_FLAG_INSTANCE_BASENAME;
        out.BaseNameOffset = baseNameOffset;
      }
    }
    // A provider without a registry path still gets an empty counted string, which fills the 2
    // bytes CountedSize reserved for it.
    UNICODE_STRING none{};
    PutCountedString(buffer, pathOffset, registryPath != nullptr ? *registryPath : none);
    PutCountedString(buffer, mofOffset, mofResourceName);
    if (byBaseName)
      PutCountedString(buffer, baseNameOffset, instanceName);
  }
  // A base name the provider allocated is the library's to free once it is copied.
  if (instanceName.Buffer != nullptr)
    ExFreePool(instanceName.Buffer);
  return Complete(request.irp, result, information);
}

// The first check keeps room for the WNODE_TOO_SMALL that WmiCompleteRequest may have to write
// over the start of the buffer.
NTSTATUS QueryAllData(const Request& request, ULONG guidIndex) {
  if (!request.Holds(sizeof(WNODE_TOO_SMALL)))
    return Complete(request.irp, STATUS_BUFFER_TOO_SMALL, 0);
  // The instance lengths first sit in the offset-and-length slots, one ULONG each, and are
  // spread out to pairs when the provider completes the request; the data follows the slots.
  const ULONG instances = request.context->GuidList[guidIndex].InstanceCount;
  // With the slots at byte 60, three instances need 24 bytes of slots, which end at 84, and the
  // data starts at 88. The sum is taken in 64 bits because 0x20000000 instances of 8 bytes each
  // would already wrap a ULONG to 0.
  const ULONG slots = offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength);
  const std::uint64_t end =
      slots + std::uint64_t{instances} * sizeof(OFFSETINSTANCEDATAANDLENGTH);
  const std::uint64_t dataOffset = (end + kAlignment - 1) & ~std::uint64_t{kAlignment - 1};
  if (dataOffset > kMaxUlong)
    return Complete(request.irp, STATUS_INVALID_PARAMETER, 0);
  auto& wnode = request.Wnode<WNODE_ALL_DATA>();
  // Both fields are set before the callback, even when the slots do not fit, because
  // WmiCompleteRequest computes the size needed from DataBlockOffset.
  wnode.InstanceCount = instances;
  wnode.DataBlockOffset = static_cast<ULONG>(dataOffset);
  // Without room for the slots the provider gets no length array and no data buffer, and
  // can only say how much it needs.
  PULONG lengths = nullptr;
  PUCHAR data = nullptr;
  ULONG available = 0;
  // The data may start exactly at the end of the buffer: the provider then gets the length array
  // and 0 bytes of room. The test also bounds the slots, which lie before the data, so the
  // clearing below stays inside the buffer.
  if (dataOffset <= request.BufferSize()) {
    lengths = reinterpret_cast<PULONG>(request.Buffer() + slots);
    std::memset(lengths, 0, instances * sizeof(OFFSETINSTANCEDATAANDLENGTH));
    data = request.Buffer() + wnode.DataBlockOffset;
    available = request.BufferSize() - wnode.DataBlockOffset;
  }
  CurrentMachine().Component<WmiLibrary>().PassGate();
  return request.context->QueryWmiDataBlock(request.device, request.irp, guidIndex, 0, instances,
                                            lengths, available, data);
}

// The instance a request names: by index, when WMI names the instances itself.
template <class Wnode>
bool FindInstance(const Request& request, ULONG guidIndex, ULONG& instance) {
  const Wnode& wnode = request.Wnode<Wnode>();
  // Without the static names flag InstanceIndex means nothing, so a request that names its
  // instance by text is answered as not found.
  if ((wnode.WnodeHeader.Flags & WNODE_FLAG_STATIC_INSTANCE_NAMES) == 0)
    return false;
  instance = wnode.InstanceIndex;
  return instance < request.context->GuidList[guidIndex].InstanceCount;
}

// A request about one instance: its WNODE must be whole, with its data (`size`, a field of the
// WNODE, or none) inside the buffer, and name an instance of the block; then `call` runs with
// the WNODE, the instance and the data, unless the provider lacks the callback (`supported`),
// which answers `unsupported`.
template <class Wnode, class Call>
NTSTATUS OneInstance(const Request& request, ULONG guidIndex, ULONG Wnode::*size, bool supported,
                     NTSTATUS unsupported, Call call) {
  // Only the fixed fields have to be there, since the data behind them may be empty. Nothing in
  // the WNODE is read before this check.
  if (!request.Holds(offsetof(Wnode, VariableData)))
    return Complete(request.irp, STATUS_INVALID_PARAMETER, 0);
  Wnode& wnode = request.Wnode<Wnode>();
  // Held in 64 bits so that the sum below cannot wrap: offset 0x40 with size 0xFFFFFFF0 would come
  // out as 0x30 in a ULONG and pass.
  const std::uint64_t dataSize = size != nullptr ? wnode.*size : 0;
  // The lower bound keeps the data off the WNODE's fixed fields, which the callbacks and the
  // completion still use.
  if (wnode.DataBlockOffset < offsetof(Wnode, VariableData) ||
      wnode.DataBlockOffset > request.BufferSize() ||
      wnode.DataBlockOffset + dataSize > request.BufferSize())
    return Complete(request.irp, STATUS_INVALID_PARAMETER, 0);
  ULONG instance = 0;
  if (!FindInstance<Wnode>(request, guidIndex, instance))
    return Complete(request.irp, STATUS_WMI_INSTANCE_NOT_FOUND, 0);
  // Tested after the instance, so a bad index is reported as STATUS_WMI_INSTANCE_NOT_FOUND even by
  // a provider that lacks the callback.
  if (!supported)
    return Complete(request.irp, unsupported, 0);
  CurrentMachine().Component<WmiLibrary>().PassGate();
  return call(wnode, instance, request.Buffer() + wnode.DataBlockOffset,
              request.BufferSize() - wnode.DataBlockOffset);
}

NTSTATUS QuerySingleInstance(const Request& request, ULONG guidIndex) {
  const WMILIB_CONTEXT& wmi = *request.context;
  // No size field is named because SizeDataBlock is an output here: it serves as the length array
  // for the one instance, and what the caller left in it is not checked. FinishData later sets it
  // to the number of bytes used.
  return OneInstance<WNODE_SINGLE_INSTANCE>(
      request, guidIndex, nullptr, wmi.QueryWmiDataBlock != nullptr, STATUS_INVALID_DEVICE_REQUEST,
      [&](WNODE_SINGLE_INSTANCE& wnode, ULONG instance, PUCHAR data, ULONG available) {
        return wmi.QueryWmiDataBlock(request.device, request.irp, guidIndex, instance, 1,
                                     &wnode.SizeDataBlock, available, data);
      });
}

NTSTATUS ChangeSingleInstance(const Request& request, ULONG guidIndex) {
  const WMILIB_CONTEXT& wmi = *request.context;
  // SizeDataBlock is an input here, so OneInstance has checked that this many bytes lie inside the
  // buffer before the callback reads them.
  return OneInstance<WNODE_SINGLE_INSTANCE>(
      request, guidIndex, &WNODE_SINGLE_INSTANCE::SizeDataBlock, wmi.SetWmiDataBlock != nullptr,
      STATUS_WMI_READ_ONLY,
      [&](WNODE_SINGLE_INSTANCE& wnode, ULONG instance, PUCHAR data, ULONG) {
        return wmi.SetWmiDataBlock(request.device, request.irp, guidIndex, instance,
                                   wnode.SizeDataBlock, data);
      });
}

NTSTATUS ChangeSingleItem(const Request& request, ULONG guidIndex) {
  const WMILIB_CONTEXT& wmi = *request.context;
  // The item number is handed on as it came; the checks here cover the instance index and the
  // range of the item's data.
  return OneInstance<WNODE_SINGLE_ITEM>(
      request, guidIndex, &WNODE_SINGLE_ITEM::SizeDataItem, wmi.SetWmiDataItem != nullptr,
      STATUS_WMI_READ_ONLY, [&](WNODE_SINGLE_ITEM& wnode, ULONG instance, PUCHAR data, ULONG) {
        return wmi.SetWmiDataItem(request.device, request.irp, guidIndex, instance, wnode.ItemId,
                                  wnode.SizeDataItem, data);
      });
}

NTSTATUS ExecuteMethod(const Request& request, ULONG guidIndex) {
  const WMILIB_CONTEXT& wmi = *request.context;
  // Input and output share one data area: SizeDataBlock is the size of the arguments, and
  // `available` is the room for the results, which overwrite them. A callback has to read its
  // arguments before it writes there.
  return OneInstance<WNODE_METHOD_ITEM>(
      request, guidIndex, &WNODE_METHOD_ITEM::SizeDataBlock, wmi.ExecuteWmiMethod != nullptr,
      STATUS_INVALID_DEVICE_REQUEST,
      [&](WNODE_METHOD_ITEM& wnode, ULONG instance, PUCHAR data, ULONG available) {
        return wmi.ExecuteWmiMethod(request.device, request.irp, guidIndex, instance,
                                    wnode.MethodId, wnode.SizeDataBlock, available, data);
      });
}

// Events and expensive collection: a provider without a function control routine, or a
// collection of a block that is not expensive, has nothing to start or stop.
NTSTATUS FunctionControl(const Request& request, ULONG guidIndex) {
  const UCHAR minor = request.location.MinorFunction;
  // Only the four enable and disable codes get this far, so a request that is not about events is
  // about collection. IRP_MN_DISABLE_COLLECTION for an expensive block, for example, calls the
  // provider with WmiDataBlockControl and FALSE.
  const bool events = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_DISABLE_EVENTS;
  const bool enable = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_ENABLE_COLLECTION;
  const bool expensive =
      (request.context->GuidList[guidIndex].Flags & WMIREG_FLAG_EXPENSIVE) != 0;
  if (request.context->WmiFunctionControl == nullptr || (!events && !expensive))
    return Complete(request.irp, STATUS_SUCCESS, 0);
  CurrentMachine().Component<WmiLibrary>().PassGate();
  return request.context->WmiFunctionControl(request.device, request.irp, guidIndex,
                                             events ? WmiEventControl : WmiDataBlockControl,
                                             enable ? TRUE : FALSE);
}

NTSTATUS DataBlockRequest(const Request& request) {
  ULONG guidIndex = 0;
  if (!FindGuid(request, guidIndex))
    return Complete(request.irp, STATUS_WMI_GUID_NOT_FOUND, 0);
  switch (request.location.MinorFunction) {
  case IRP_MN_QUERY_ALL_DATA:
    // QueryAllData calls the callback without a test of its own; for the requests about one
    // instance OneInstance makes this check.
    if (request.context->QueryWmiDataBlock == nullptr)
      return Complete(request.irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    return QueryAllData(request, guidIndex);
  case IRP_MN_QUERY_SINGLE_INSTANCE:
    return QuerySingleInstance(request, guidIndex);
  case IRP_MN_CHANGE_SINGLE_INSTANCE:
    return ChangeSingleInstance(request, guidIndex);
  case IRP_MN_CHANGE_SINGLE_ITEM:
    return ChangeSingleItem(request, guidIndex);
  case IRP_MN_EXECUTE_METHOD:
    return ExecuteMethod(request, guidIndex);
  }
  return FunctionControl(request, guidIndex);
}

// What a successful query or method leaves in its WNODE: the data's size and where it lies.
ULONG_PTR FinishData(IO_STACK_LOCATION& location, ULONG used) {
  // The value returned becomes the request's IoStatus.Information and equals the BufferSize left
  // in the header. The caller has already made sure that data offset plus `used` fits the buffer,
  // which also rules out a query whose slots had no room.
  auto* header = static_cast<PWNODE_HEADER>(location.Parameters.WMI.Buffer);
  switch (location.MinorFunction) {
  case IRP_MN_QUERY_ALL_DATA: {
    auto* wnode = reinterpret_cast<PWNODE_ALL_DATA>(header);
    // Spread the lengths the provider wrote, one ULONG per instance, to offset-and-length
    // pairs, from the last down so that none is overwritten before it is read; each instance
    // starts on an 8-byte boundary.
    PULONG lengths = reinterpret_cast<PULONG>(&wnode->OffsetInstanceDataAndLength[0]);
    const ULONG count = wnode->InstanceCount;
    // For lengths 13, 8 and 5 with the data at 88, the first loop reaches 88 + 16 + 8 = 112, the
    // start of the last instance. The second loop steps back through 104 to 88. The comparison `i
    // + 1 < count` also holds up for a count of 0, where `count - 1` would wrap.
    ULONG offset = wnode->DataBlockOffset;
    for (ULONG i = 0; i + 1 < count; ++i)
      offset += AlignUp(lengths[i]);
    for (ULONG i = count; i-- > 0;) {
      // Copied out first: for instance 0 the length shares its ULONG with OffsetInstanceData,
      // which is written next.
      const ULONG length = lengths[i];
      wnode->OffsetInstanceDataAndLength[i].OffsetInstanceData = offset;
      wnode->OffsetInstanceDataAndLength[i].LengthInstanceData = length;
      if (i > 0)
        offset -= AlignUp(lengths[i - 1]);
    }
    wnode->OffsetInstanceNameOffsets = 0;
    header->Flags |= WNODE_FLAG_ALL_DATA;
    // `used` counts from the start of the data and includes the padding between instances: 29
    // bytes in the example above, for a WNODE of 117.
    header->BufferSize = wnode->DataBlockOffset + used;
    return header->BufferSize;
  }
  case IRP_MN_QUERY_SINGLE_INSTANCE: {
    auto* wnode = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(header);
    wnode->SizeDataBlock = used;
    header->BufferSize = wnode->DataBlockOffset + used;
    return header->BufferSize;
  }
  case IRP_MN_EXECUTE_METHOD: {
    auto* wnode = reinterpret_cast<PWNODE_METHOD_ITEM>(header);
    wnode->SizeDataBlock = used;
    header->BufferSize = wnode->DataBlockOffset + used;
    return header->BufferSize;
  }
  }
  return 0;
}

// Has to list the same minor codes as FinishData and DataOffsetOf: a code added only here would be
// measured from offset 0 and complete with no data.
bool ReturnsData(UCHAR minor) {
  return minor == IRP_MN_QUERY_ALL_DATA || minor == IRP_MN_QUERY_SINGLE_INSTANCE ||
         minor == IRP_MN_EXECUTE_METHOD;
}

// Where a request's data would start in its WNODE, so the size needed counts the WNODE too.
ULONG DataOffsetOf(IO_STACK_LOCATION& location) {
  auto* buffer = static_cast<PUCHAR>(location.Parameters.WMI.Buffer);
  switch (location.MinorFunction) {
  case IRP_MN_QUERY_ALL_DATA:
    return reinterpret_cast<PWNODE_ALL_DATA>(buffer)->DataBlockOffset;
  case IRP_MN_QUERY_SINGLE_INSTANCE:
    return reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer)->DataBlockOffset;
  case IRP_MN_EXECUTE_METHOD:
    return reinterpret_cast<PWNODE_METHOD_ITEM>(buffer)->DataBlockOffset;
  }
  return 0;
}

} // namespace
} // namespace tk

extern "C" NTSTATUS NTAPI WmiSystemControl(PWMILIB_CONTEXT WmiLibInfo, PDEVICE_OBJECT DeviceObject,
                                           PIRP Irp, PSYSCTL_IRP_DISPOSITION IrpDisposition) {
  tk::EnterService("WmiSystemControl");
  tk::RequireIrqlAtMost("WmiSystemControl", tk::kPassiveLevel);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
  // The codes are tested first because Parameters.WMI, and so the ProviderId read below, has
  // meaning only for a WMI request.
  if (location->MajorFunction != IRP_MJ_SYSTEM_CONTROL || !tk::IsWmiMinor(location->MinorFunction)) {
    *IrpDisposition = IrpNotWmi;
    return Irp->IoStatus.Status;
  }
  if (location->Parameters.WMI.ProviderId != reinterpret_cast<ULONG_PTR>(DeviceObject)) {
    *IrpDisposition = IrpForward;
    return Irp->IoStatus.Status;
  }
  if (tk::Tracing())
    tk::TraceF("WmiSystemControl: %s",
               tk::RequestCodeText(IRP_MJ_SYSTEM_CONTROL, location->MinorFunction, 0).c_str());
  *IrpDisposition = IrpProcessed;
  const tk::Request request{WmiLibInfo, DeviceObject, Irp, *location};
  // Registration has to branch off here: its DataPath holds a registration code, not the address
  // of a GUID, and FindGuid would follow it as a pointer.
  if (location->MinorFunction == IRP_MN_REGINFO || location->MinorFunction == IRP_MN_REGINFO_EX)
    return tk::RegistrationInfo(request);
  return tk::DataBlockRequest(request);
}

extern "C" NTSTATUS NTAPI WmiCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status,
                                             ULONG BufferUsed, CCHAR PriorityBoost) {
  tk::EnterService("WmiCompleteRequest");
  tk::RequireIrqlAtMost("WmiCompleteRequest", tk::kDispatchLevel);
  (void)DeviceObject;
  // The location and the WNODE are used only before IoCompleteRequest, after which both may be
  // gone.
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(Irp);
  ULONG_PTR information = 0;
  const bool data = tk::ReturnsData(location->MinorFunction);
  // A success that used more than the buffer holds is an answer too large for it.
  const std::uint64_t end = data ? std::uint64_t{tk::DataOffsetOf(*location)} + BufferUsed : 0;
  // Data at 88 with 29 bytes used ends at 117: in a buffer of 100 bytes the success becomes a
  // WNODE_TOO_SMALL that asks for 117.
  if (data && NT_SUCCESS(Status) && end > location->Parameters.WMI.BufferSize)
    Status = STATUS_BUFFER_TOO_SMALL;
  // Reached by a provider that reports the shortage itself, with BufferUsed as the size its data
  // needs, and by the case above. For requests that return no data STATUS_BUFFER_TOO_SMALL stays
  // the request's status.
  if (data && Status == STATUS_BUFFER_TOO_SMALL) {
    auto* tooSmall = static_cast<PWNODE_TOO_SMALL>(location->Parameters.WMI.Buffer);
    tooSmall->SizeNeeded = static_cast<ULONG>(end > tk::kMaxUlong ? tk::kMaxUlong : end);
    tooSmall->WnodeHeader.BufferSize = sizeof(WNODE_TOO_SMALL);
    tooSmall->WnodeHeader.Flags |= WNODE_FLAG_TOO_SMALL;
    Status = STATUS_SUCCESS;
    information = sizeof(WNODE_TOO_SMALL);
  } else if (data && NT_SUCCESS(Status)) {
    information = tk::FinishData(*location, BufferUsed);
  }
  if (tk::Tracing())
    tk::TraceF("WmiCompleteRequest: %s, %u bytes used", tk::NtStatusText(Status).c_str(),
               BufferUsed);
  // Status may differ from what the callback passed in: a shortage in a query is completed, and
  // returned to the callback, as STATUS_SUCCESS.
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = information;
  IoCompleteRequest(Irp, PriorityBoost);
  return Status;
}
