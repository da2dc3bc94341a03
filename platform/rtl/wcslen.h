// The kernel's wcslen, which counts 16-bit characters. It is not exported under its C name: the
// C library's and the sanitizer runtime's wcslen, which count the host's 32-bit wchar_t, come
// first in the process's lookup order, and an export of that name would take over every wcslen
// call of the process besides. The PnP manager binds a driver image's wcslen import to this
// routine when it loads the image (see platform/pnp/driver_image.h).
#pragma once

#include <cstddef>

extern "C" std::size_t TkWcslen(const char16_t* string);
