#include "tools/io_count_watch.h"

#include "driver.h"
#include "platform/io/io_manager.h"
#include "platform/ke/timeline.h"

namespace tk::session {

void WatchIoCount(Timeline& timeline, PDEVICE_OBJECT device, const std::string& name) {
  timeline.Watch("I/O count, " + name, [device]() -> std::optional<std::int64_t> {
    // Once deleted the extension is the platform's again: read no more.
    const DeviceRecord* record = CurrentIoManager().Devices().Find(device);
    if (record == nullptr || record->deleted)
      return std::nullopt;
    return static_cast<const DEVICE_CONTEXT*>(device->DeviceExtension)->OutstandingIo;
  });
}

} // namespace tk::session
