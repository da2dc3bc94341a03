/*
 * Turns a driver file into a mapped image with globals of its own, and can later put those globals
 * back. Load reads the file once, checks the imports in those bytes, writes the same bytes to a
 * temporary file and maps that. It then finds the segments before binding slots, because slots are
 * offsets from the mapped base. KeepFreshData must run before the driver does, since Refresh
 * restores exactly what it saw. The destructor unmaps the copy or hands the mapping to the cache.
 */
#include "platform/pnp/driver_image.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/pnp/driver_image_cache.h"
#include "platform/pnp/image_imports.h"
#include "platform/rtl/wcslen.h"

namespace tk {
namespace {

// Appends to `bytes`, so what was read before an error stays there. A zero count ends the loop at
// the end of the file and on an error alike; ferror tells the two apart.
bool ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr)
    return false;
  std::uint8_t chunk[1 << 14];
  std::size_t read;
  while ((read = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + read);
  bool complete = std::ferror(file) == 0;
  std::fclose(file);
  return complete;
}

std::string Describe(const std::vector<ImageImport>& imports) {
  std::string text;
  for (const ImageImport& import : imports) {
    if (!text.empty())
      text += ", ";
    text += import.name;
    if (!import.version.empty())
      text += " (" + import.version + " from " + import.library + ")";
  }
  return text;
}

// Writes the image to a new file of its own, so that the dynamic loader, which maps one file
// only once, maps it afresh.
bool WriteFreshCopy(const std::string& path, const std::vector<std::uint8_t>& bytes,
                    std::string& copyPath) {
  const char* directory = std::getenv("TMPDIR");
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // base name. `/x/drv.so` gives `drv.so` and, with TMPDIR unset, the template
  // `/tmp/tk-drv.so-XXXXXX`.
  std::string base = path.substr(path.find_last_of('/') + 1);
  std::string name = std::string(directory != nullptr ? directory : "/tmp") + "/tk-" + base + "-XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  int descriptor = mkstemp(buffer.data());
  if (descriptor < 0)
    return false;
  copyPath = buffer.data();
  std::size_t written = 0;
  // write may take fewer bytes than asked, so each round goes on from where the last one stopped;
  // a partial file is removed below, not mapped.
  while (written < bytes.size()) {
    ssize_t count = write(descriptor, bytes.data() + written, bytes.size() - written);
    if (count <= 0)
      break;
    written += static_cast<std::size_t>(count);
  }
  close(descriptor);
  if (written == bytes.size())
    return true;
  unlink(copyPath.c_str());
  return false;
}

// What FindLoadedSegments gathers for FindSegments. Ranges are half-open addresses in this
// process, and zeros mean nothing found yet.
struct SegmentSearch {
  const char* path;
  std::uintptr_t base;
  std::uintptr_t begin;
  std::uintptr_t end;
  // The part the loader makes read-only once it has relocated it.
  std::uintptr_t relroBegin;
  std::uintptr_t relroEnd;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>>* writable;
};

// dl_iterate_phdr calls this for each loaded object: 0 goes on to the next, 1 ends the walk. The
// name must equal the path given to dlopen, which is this copy's own.
int FindLoadedSegments(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<SegmentSearch*>(data);
  if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, search->path) != 0)
    return 0;
  search->base = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    std::uintptr_t end = begin + header.p_memsz;
    // This range overlaps a PT_LOAD segment without being one, so it is noted before the type
    // check skips the header.
    if (header.p_type == PT_GNU_RELRO) {
      search->relroBegin = begin;
      search->relroEnd = end;
    }
    if (header.p_type != PT_LOAD)
      continue;
    if ((header.p_flags & PF_W) != 0)
      search->writable->emplace_back(begin, end);
    if (search->begin == 0 || begin < search->begin)
      search->begin = begin;
    if (end > search->end)
      search->end = end;
  }
  return 1;
}

// A copy the address sanitizer does not check, through volatile pointers so that no compiler
// makes it a (checked) memcpy: a driver's data holds the redzones the sanitizer put between its
// globals, and restoring them is no access of the driver's. A word at a time where both ends are
// aligned, and without coverage, since a fuzzer's machines restore the image for every input.
#if defined(__clang__)
#define TK_NO_CHECKS __attribute__((no_sanitize("address", "coverage")))
#else
#define TK_NO_CHECKS __attribute__((no_sanitize("address")))
#endif
TK_NO_CHECKS void CopyUnchecked(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
  std::size_t i = 0;
  // OR-ing the addresses leaves a low bit set if either is unaligned, so one remainder tests both.
  if ((reinterpret_cast<std::uintptr_t>(to) | reinterpret_cast<std::uintptr_t>(from)) %
          sizeof(std::uint64_t) == 0) {
    volatile std::uint64_t* words = reinterpret_cast<std::uint64_t*>(to);
    const volatile std::uint64_t* source = reinterpret_cast<const std::uint64_t*>(from);
    for (; i + sizeof(std::uint64_t) <= length; i += sizeof(std::uint64_t))
      words[i / sizeof(std::uint64_t)] = source[i / sizeof(std::uint64_t)];
  }
  // Copies the tail, or everything when the word loop was skipped: 20 aligned bytes are two words,
  // then bytes 16 to 19.
  volatile std::uint8_t* target = to;
  for (; i < length; ++i)
    target[i] = from[i];
}
#undef TK_NO_CHECKS

// Must know every name IsLoaderBoundRoutine accepts: BindLoaderRoutines writes the result into the
// slot without checking for null.
void* LoaderBoundAddress(std::string_view name) {
  if (name == "wcslen")
    return reinterpret_cast<void*>(&TkWcslen);
  return nullptr;
}

} // namespace

std::unique_ptr<DriverImage> DriverImage::Load(const std::string& path, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (!ReadFile(path, bytes)) {
    error = "cannot read the driver image " + path;
    return nullptr;
  }
  std::vector<ImageImport> imports;
  std::string parseError;
  if (!ReadImageImports(bytes, imports, parseError)) {
    error = "the driver image " + path + " is not a loadable image: " + parseError;
    return nullptr;
  }
  std::vector<ImageImport> forbidden = ForbiddenImports(imports);
  if (!forbidden.empty()) {
    error = "the driver image " + path +
            " imports what is neither a kernel, USB bus or WMI library service nor a C routine "
            "a driver may take: " + Describe(forbidden);
    return nullptr;
  }
  std::string copyPath;
  if (!WriteFreshCopy(path, bytes, copyPath)) {
    error = "cannot write a fresh copy of the driver image " + path;
    return nullptr;
  }
  // RTLD_NOW fills the slots before dlopen returns, so a later lazy binding cannot overwrite what
  // BindLoaderRoutines writes. dlopen also runs the image's constructors, which is why the imports
  // are checked before it.
  void* handle = dlopen(copyPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = "cannot map the driver image " + path + ": " + dlerror();
    unlink(copyPath.c_str());
    return nullptr;
  }
  // From here the object owns the mapping and the file, so the early returns below release both.
  std::unique_ptr<DriverImage> image(new DriverImage(path, std::move(copyPath), handle));
  image->entry_ = reinterpret_cast<PDRIVER_INITIALIZE>(image->Symbol("DriverEntry"));
  if (image->entry_ == nullptr) {
    error = "the driver image " + path + " has no DriverEntry";
    return nullptr;
  }
  if (!image->FindSegments()) {
    error = "the mapped copy of the driver image " + path + " is not among the loaded objects";
    return nullptr;
  }
  for (const ImageImport& import : imports)
    image->importedRoutines_.push_back(import.name);
  if (!image->BindLoaderRoutines(imports)) {
    error = "the driver image " + path + " takes the address of wcslen into its data, which the loader cannot bind";
    return nullptr;
  }
  return image;
}

std::vector<std::string> DriverImage::ReadImportedRoutines(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::vector<ImageImport> imports;
  std::string error;
  if (!ReadFile(path, bytes) || !ReadImageImports(bytes, imports, error))
    return {};
  std::vector<std::string> names;
  for (const ImageImport& import : imports)
    names.push_back(import.name);
  return names;
}

// What a PE loader does for every import: point the image's slot at the routine of the module
// the import names. The dynamic loader has filled these slots with the C library's or the
// sanitizer's routine of the same name already.
bool DriverImage::BindLoaderRoutines(const std::vector<ImageImport>& imports) {
  for (const ImageImport& import : imports) {
    if (!IsLoaderBoundRoutine(import.name))
      continue;
    // Such an import is used in some way other than through a plain slot, which is not rewritten
    // here. Earlier imports may already be bound by then; Load discards the whole image on
    // failure.
    if (import.otherRelocations)
      return false;
    void* routine = LoaderBoundAddress(import.name);
    // Slots are link-time addresses: 0x3fd8 in an image based at 0x7f0000000000 lies at
    // 0x7f0000003fd8.
    for (std::uint64_t slot : import.slots)
      WriteSlot(base_ + static_cast<std::uintptr_t>(slot), routine);
  }
  return true;
}

void DriverImage::WriteSlot(std::uintptr_t slot, void* routine) {
  bool readOnly = slot >= relroBegin_ && slot < relroEnd_;
  auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto* page = reinterpret_cast<void*>(slot & ~(pageSize - 1));
  if (readOnly)
    mprotect(page, pageSize, PROT_READ | PROT_WRITE);
  std::memcpy(reinterpret_cast<void*>(slot), &routine, sizeof routine);
  if (readOnly)
    mprotect(page, pageSize, PROT_READ);
}

DriverImage::DriverImage(std::string path, std::string copyPath, void* handle)
    : path_(std::move(path)), copyPath_(std::move(copyPath)), handle_(handle) {}

DriverImage::DriverImage(DriverImage&& other) noexcept
    : path_(std::move(other.path_)), importedRoutines_(std::move(other.importedRoutines_)),
      copyPath_(std::move(other.copyPath_)), handle_(std::exchange(other.handle_, nullptr)),
      entry_(other.entry_), base_(other.base_), begin_(other.begin_), end_(other.end_),
      relroBegin_(other.relroBegin_), relroEnd_(other.relroEnd_),
      writable_(std::move(other.writable_)), freshData_(std::move(other.freshData_)), cache_(std::exchange(other.cache_, nullptr)) {}

DriverImage::~DriverImage() {
  if (handle_ == nullptr)
    return;
  // The object being destroyed cannot itself be kept, so its mapping moves to a new one and this
  // one is left without a handle. Clearing `cache_` first gives the kept object no cache, so it
  // unmaps itself when the cache is destroyed instead of going back.
  if (DriverImageCache* cache = std::exchange(cache_, nullptr)) {
    cache->Keep(std::unique_ptr<DriverImage>(new DriverImage(std::move(*this))));
    return;
  }
  dlclose(handle_);
  unlink(copyPath_.c_str());
}

// The cache calls this after Load, so the bytes include what the constructors set and any writable
// slots BindLoaderRoutines filled.
void DriverImage::KeepFreshData() {
  freshData_.clear();
  const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (const auto& [begin, end] : writable_) {
    // The loader's read-only part lies at the start of the writable segment, ending on a page.
    std::uintptr_t from = begin;
    // Read-only pages are left out because Refresh would fault writing to them. With 4096-byte
    // pages, a segment 0x3d90-0x4060 and a read-only end of 0x4000 keep 0x4000-0x4060.
    if (relroEnd_ > from && relroBegin_ < end)
      from = std::max(from, relroEnd_ & ~(pageSize - 1));
    if (from >= end)
      continue;
    FreshData data{from, std::vector<std::uint8_t>(end - from)};
    CopyUnchecked(data.bytes.data(), reinterpret_cast<const std::uint8_t*>(from), end - from);
    freshData_.push_back(std::move(data));
  }
}

// Writes to the recorded addresses, so the copy must still be mapped where it was, with none of
// its code running.
void DriverImage::Refresh() {
  for (const FreshData& data : freshData_)
    CopyUnchecked(reinterpret_cast<std::uint8_t*>(data.begin), data.bytes.data(), data.bytes.size());
}

void* DriverImage::Symbol(const char* name) const { return dlsym(handle_, name); }

bool DriverImage::FindSegments() {
  writable_.clear();
  SegmentSearch search{copyPath_.c_str(), 0, 0, 0, 0, 0, &writable_};
  dl_iterate_phdr(FindLoadedSegments, &search);
  base_ = search.base;
  begin_ = search.begin;
  end_ = search.end;
  relroBegin_ = search.relroBegin;
  relroEnd_ = search.relroEnd;
  // Without a match both bounds stay 0 and the result is false.
  return end_ > begin_;
}

} // namespace tk
