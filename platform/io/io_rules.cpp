/*
 * Checks the device objects stacked above a physical device object after AddDevice or a removal
 * request, and turns the first broken rule into a bug check with a formatted sentence. For a
 * removal, SnapshotDeviceStack has to run before the request is sent, because detaching breaks the
 * AttachedDevice chain it follows; the checks then go through the saved list from the lowest
 * device up. IoViolation does not return, so a later rule is tested only once the earlier ones
 * held.
 */
#include "platform/io/io_rules.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/io/io_manager.h"
#include "platform/verifier/bugcheck.h"

namespace tk {
namespace {

// Yields 0 for a device without a record, so that a report can still be written about it.
std::uint32_t DeviceId(PDEVICE_OBJECT device) {
  DeviceRecord* record = CurrentIoManager().Devices().Find(device);
  return record != nullptr ? record->id : 0;
}

// A device without a record counts as not deleted, so the answer relies on the record outlasting
// the deletion.
bool Deleted(PDEVICE_OBJECT device) {
  DeviceRecord* record = CurrentIoManager().Devices().Find(device);
  return record != nullptr && record->deleted;
}

bool Attached(PDEVICE_OBJECT device) {
  return device->DeviceObjectExtension->AttachedTo != nullptr;
}

void CheckRemovalStatus(const DeviceStackSnapshot& before, NTSTATUS status, const char* what) {
  if (NT_SUCCESS(status))
    return;
  // The cast to 32 bits keeps the status from being sign-extended in a 64-bit parameter:
  // 0xC0000001 stays as it is instead of becoming 0xFFFFFFFFC0000001.
  IoViolation(io_violation::kRemovalFailed, reinterpret_cast<std::uintptr_t>(before.physicalDevice),
              static_cast<std::uint32_t>(status), 0, "%s of device #%u failed with 0x%08x", what,
              DeviceId(before.physicalDevice), static_cast<unsigned>(status));
}

} // namespace

void IoViolation(std::uintptr_t violation, std::uintptr_t parameter2, std::uintptr_t parameter3,
                 std::uintptr_t parameter4, const char* format, ...) {
  char sentence[512];
  va_list arguments;
  va_start(arguments, format);
  // Text beyond 511 characters is cut off, which leaves room for the terminator.
  std::vsnprintf(sentence, sizeof sentence, format, arguments);
  va_end(arguments);
  BugCheck(bugcheck::kDriverVerifierIoManagerViolation, violation, parameter2, parameter3,
           parameter4, sentence);
}

DeviceStackSnapshot SnapshotDeviceStack(PDEVICE_OBJECT physicalDevice) {
  DeviceStackSnapshot snapshot;
  snapshot.physicalDevice = physicalDevice;
  // The walk starts one above the physical device, which is therefore not in the list; with
  // nothing attached the list is empty.
  for (PDEVICE_OBJECT device = physicalDevice->AttachedDevice; device != nullptr;
       device = device->AttachedDevice)
    snapshot.above.push_back(device);
  return snapshot;
}

void CheckAddDeviceResult(PDEVICE_OBJECT physicalDevice) {
  for (PDEVICE_OBJECT below = physicalDevice, device = physicalDevice->AttachedDevice;
       device != nullptr; below = device, device = device->AttachedDevice) {
    auto deviceValue = reinterpret_cast<std::uintptr_t>(device);
    if ((device->Flags & DO_DEVICE_INITIALIZING) != 0) {
      IoViolation(io_violation::kDeviceInitializingLeftSet, deviceValue, 0, 0,
                  "AddDevice returned with DO_DEVICE_INITIALIZING still set on device #%u",
                  DeviceId(device));
    }
    // Each device is compared with its direct neighbour only. If the physical device and A above
    // it have the flag but B above A does not, B is reported against A; a flag that first appears
    // higher up is accepted.
    if ((below->Flags & DO_POWER_PAGABLE) != 0 && (device->Flags & DO_POWER_PAGABLE) == 0) {
      IoViolation(io_violation::kPowerPagableNotInherited, deviceValue,
                  reinterpret_cast<std::uintptr_t>(below), 0,
                  "device #%u lacks DO_POWER_PAGABLE, which device #%u below it has",
                  DeviceId(device), DeviceId(below));
    }
  }
}

void CheckRemoval(const DeviceStackSnapshot& before, NTSTATUS status) {
  CheckRemovalStatus(before, status, "IRP_MN_REMOVE_DEVICE");
  for (PDEVICE_OBJECT device : before.above) {
    auto deviceValue = reinterpret_cast<std::uintptr_t>(device);
    // Tested before the deletion, so a device that is both still attached and not deleted is
    // reported as 0x21D.
    if (Attached(device)) {
      IoViolation(io_violation::kNotDetachedAtRemoval, deviceValue, 0, 0,
                  "device #%u is still attached after IRP_MN_REMOVE_DEVICE", DeviceId(device));
    }
    if (!Deleted(device)) {
      IoViolation(io_violation::kNotDeletedAtRemoval, deviceValue, 0, 0,
                  "device #%u was not deleted at IRP_MN_REMOVE_DEVICE", DeviceId(device));
    }
  }
}

void CheckSurpriseRemoval(const DeviceStackSnapshot& before, NTSTATUS status) {
  CheckRemovalStatus(before, status, "IRP_MN_SURPRISE_REMOVAL");
  for (PDEVICE_OBJECT device : before.above) {
    auto deviceValue = reinterpret_cast<std::uintptr_t>(device);
    // Here the deletion is tested first: a device both deleted and detached is reported as 0x242,
    // not 0x241.
    if (Deleted(device)) {
      IoViolation(io_violation::kDeletedAtSurpriseRemoval, deviceValue, 0, 0,
                  "device #%u was deleted at IRP_MN_SURPRISE_REMOVAL, before the removal",
                  DeviceId(device));
    }
    if (!Attached(device)) {
      IoViolation(io_violation::kDetachedAtSurpriseRemoval, deviceValue, 0, 0,
                  "device #%u detached at IRP_MN_SURPRISE_REMOVAL, before the removal",
                  DeviceId(device));
    }
  }
}

} // namespace tk
