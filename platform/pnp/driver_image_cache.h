// Mapped copies of driver images kept for the machines that come after, for a caller that runs
// many machines one after another in one process (a sweep of seeds, a benchmark of sessions):
// the image is read, its imports checked, a copy written and mapped once, and each later load
// of the same path takes the copy back with its writable data (globals, bss) put back as they
// were when it was first mapped, which is what a fresh copy would have. A copy serves one
// machine at a time: a second machine alive at once gets a copy of its own. The machine's
// configuration names the cache; without one every load maps a fresh copy. The cache must
// outlive the machines that use it.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/pnp/driver_image.h"

namespace tk {

class DriverImageCache {
 public:
  DriverImageCache() = default;
  ~DriverImageCache();

  DriverImageCache(const DriverImageCache&) = delete;
  DriverImageCache& operator=(const DriverImageCache&) = delete;

  // As DriverImage::Load, from a kept copy of `path` when there is one.
  std::unique_ptr<DriverImage> Load(const std::string& path, std::string& error);
  // As DriverImage::ReadImportedRoutines, the file read once.
  const std::vector<std::string>& ImportedRoutines(const std::string& path);

  // The copies mapped since the cache was made, and those kept now.
  std::size_t Mapped() const { return mapped_; }
  std::size_t Kept() const { return kept_.size(); }

 private:
  friend class DriverImage;
  // A copy whose machine let it go.
  void Keep(std::unique_ptr<DriverImage> image);

  std::vector<std::unique_ptr<DriverImage>> kept_;
  std::map<std::string, std::vector<std::string>> imports_;
  std::size_t mapped_ = 0;
  std::size_t lent_ = 0;
};

} // namespace tk
