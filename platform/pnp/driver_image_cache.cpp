/*
 * Lends mapped images and takes them back. Load refreshes a kept copy or maps and snapshots a new
 * one, then marks it with this cache, so that DriverImage's destructor returns it through Keep;
 * `lent_` counts the copies still out.
 */
#include "platform/pnp/driver_image_cache.h"

#include <algorithm>
#include <cassert>

namespace tk {

DriverImageCache::~DriverImageCache() {
  assert(lent_ == 0 && "a driver image cache outlives the machines that use it");
}

std::unique_ptr<DriverImage> DriverImageCache::Load(const std::string& path, std::string& error) {
  auto kept = std::find_if(kept_.begin(), kept_.end(),
                           [&](const std::unique_ptr<DriverImage>& image) { return image->Path() == path; });
  std::unique_ptr<DriverImage> image;
  if (kept != kept_.end()) {
    // The pointer is moved out first, so the erase destroys an empty one and not the image.
    image = std::move(*kept);
    kept_.erase(kept);
    image->Refresh();
  } else {
    image = DriverImage::Load(path, error);
    if (image == nullptr)
      return nullptr;
    image->KeepFreshData();
    ++mapped_;
  }
  image->cache_ = this;
  ++lent_;
  return image;
}

const std::vector<std::string>& DriverImageCache::ImportedRoutines(const std::string& path) {
  auto found = imports_.find(path);
  // An empty result is remembered too, so an unreadable file is not tried again.
  if (found == imports_.end())
    found = imports_.emplace(path, DriverImage::ReadImportedRoutines(path)).first;
  return found->second;
}

void DriverImageCache::Keep(std::unique_ptr<DriverImage> image) {
  assert(lent_ > 0 && "only a copy lent by the cache comes back to it");
  --lent_;
  kept_.push_back(std::move(image));
}

} // namespace tk
