// What a driver image takes from outside itself: the undefined symbols of its dynamic symbol
// table, each with the version that the link editor tagged it with. The test kernel's exports
// carry the name of the platform module they belong to as their version (NTOSKRNL, HAL, USBD,
// WMILIB), so this list is the image's import table, as a PE image's names its DLLs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tk {

struct ImageImport {
  std::string name;
  std::string version; // Empty for an unversioned reference.
  std::string library; // The file the version comes from; empty when unversioned.
  bool weak = false;
  // Where the dynamic loader stores the routine's address (jump and global data slots), as
  // offsets from the image's load address, so that a loader can bind the import itself.
  std::vector<std::uint64_t> slots;
  // Relocations of another kind (an address written into initialised data) refer to it.
  bool otherRelocations = false;
};

// Reads the imports of an ELF shared object (32- or 64-bit, little-endian) from its bytes. On a
// malformed file returns false with a sentence in `error`; never reads outside `file`.
bool ReadImageImports(std::span<const std::uint8_t> file, std::vector<ImageImport>& imports,
                      std::string& error);

// The kernel routines whose import the PnP manager binds itself instead of leaving it to the
// dynamic loader: wcslen, whose C library and sanitizer namesakes count 32-bit characters and
// come first in the process's lookup order, so that the platform's 16-bit one cannot be
// exported under that name without taking over every wcslen of the process.
bool IsLoaderBoundRoutine(std::string_view name);

// The imports that a driver may not take: everything but the kernel's, the USB bus driver's and
// the WMI library's services, the C routines the compiler emits calls to (memset, memcpy,
// memmove, memcmp), the sanitizer runtimes' entry points, and the weak hooks that the C runtime's
// start files reference in every shared object.
std::vector<ImageImport> ForbiddenImports(std::span<const ImageImport> imports);

} // namespace tk
