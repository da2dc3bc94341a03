// A driver image mapped into the process: the shared object that the driver is built as, loaded
// the way the kernel loads a .sys. Each load maps a fresh copy of the file under a name of its
// own, so every load starts with fresh globals even when the same image is loaded again, or by
// a second machine in the same process, while an earlier copy is still mapped. Before the copy
// is mapped its imports are checked: a driver may take nothing from outside but the kernel's,
// the USB bus driver's and the WMI library's services (and what the compiler and the
// sanitizers emit calls to); anything else refuses the load with the offending names. Imports
// that the dynamic loader would bind to the wrong routine (see IsLoaderBoundRoutine) are bound
// by the load itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wdm/wdm.h"
#include "wdm/io.h"

namespace tk {

struct ImageImport;
class DriverImageCache;

class DriverImage {
 public:
  // Maps a fresh copy of the image at `path`. Returns null with a sentence in `error` when the
  // file cannot be read, imports what a driver may not, cannot be mapped or has no DriverEntry.
  static std::unique_ptr<DriverImage> Load(const std::string& path, std::string& error);

  // Unmaps the copy and removes its file; a copy that came from a cache goes back to it.
  ~DriverImage();

  DriverImage(const DriverImage&) = delete;
  DriverImage& operator=(const DriverImage&) = delete;

  const std::string& Path() const { return path_; }
  PDRIVER_INITIALIZE Entry() const { return entry_; }
  // An exported symbol of this copy, or null.
  void* Symbol(const char* name) const;
  // The addresses the copy's segments occupy: code there is the driver's, for charging pool
  // blocks and reports to it.
  std::uintptr_t Begin() const { return begin_; }
  std::uintptr_t End() const { return end_; }
  bool Contains(std::uintptr_t address) const { return address >= begin_ && address < end_; }
  // The copy goes back to the cache it came from when this load ends, still mapped where it
  // is; one from no cache is unmapped.
  bool ReturnsToCache() const { return cache_ != nullptr; }

  // The routines the image takes from the kernel and its libraries, by name.
  const std::vector<std::string>& ImportedRoutines() const { return importedRoutines_; }
  // The same read from the image file at `path` without mapping it; empty when it cannot be
  // read or is no loadable image.
  static std::vector<std::string> ReadImportedRoutines(const std::string& path);

 private:
  friend class DriverImageCache;

  // Bytes of the copy that the driver may write (its data and bss, less what the loader made
  // read-only), as they were when the copy was mapped.
  struct FreshData {
    std::uintptr_t begin;
    std::vector<std::uint8_t> bytes;
  };

  DriverImage(std::string path, std::string copyPath, void* handle);
  // Takes over another image's copy, which then has none.
  DriverImage(DriverImage&& other) noexcept;
  bool FindSegments();
  // Keeps the writable bytes as they are now, for Refresh.
  void KeepFreshData();
  // Puts back the writable bytes KeepFreshData kept: the globals of a fresh load.
  void Refresh();
  bool BindLoaderRoutines(const std::vector<ImageImport>& imports);
  void WriteSlot(std::uintptr_t slot, void* routine);

  std::string path_;
  std::vector<std::string> importedRoutines_;
  std::string copyPath_;
  void* handle_;
  PDRIVER_INITIALIZE entry_ = nullptr;
  std::uintptr_t base_ = 0;
  std::uintptr_t begin_ = 0;
  std::uintptr_t end_ = 0;
  std::uintptr_t relroBegin_ = 0;
  std::uintptr_t relroEnd_ = 0;
  // The writable segments, [begin, end) each.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> writable_;
  std::vector<FreshData> freshData_;
  DriverImageCache* cache_ = nullptr;
};

} // namespace tk
