/*
 * Turns a code address into text for reports. dladdr finds the loaded image and the exported
 * symbol covering the address; the symbol is demangled, then stripped of its parameter list.
 * Offsets are measured from the symbol, or from the image base when there is no symbol, so the
 * load address cancels out.
 */
#include "platform/verifier/code_address.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>

namespace tk {
namespace {

std::string Demangled(const char* symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr)
    return symbol;
  // __cxa_demangle returns a malloc'd buffer the caller owns, so the text is copied before
  // std::free.
  std::string name(demangled);
  std::free(demangled);
  return name;
}

std::string WithoutParameters(std::string name) {
  std::size_t open = name.find('(');
  if (open != std::string::npos)
    name.resize(open);
  return name;
}

// A driver image is loaded from a fresh copy named "tk-<image>-XXXXXX" (see the PnP manager's
// image loader); a report names the image itself, so that it reads the same in every run.
std::string ImageName(const char* path) {
  if (path == nullptr)
    return "?";
  const char* slash = std::strrchr(path, '/');
  std::string name = slash != nullptr ? slash + 1 : path;
  constexpr std::size_t kUniqueSuffix = 7; // "-XXXXXX"
  // "tk-disk.so-Ab12Cd" has 17 characters with a '-' at index 10, so substr(3, 7) gives "disk.so".
  // The size test requires at least one character between prefix and suffix.
  if (name.rfind("tk-", 0) == 0 && name.size() > 3 + kUniqueSuffix &&
      name[name.size() - kUniqueSuffix] == '-')
    return name.substr(3, name.size() - 3 - kUniqueSuffix);
  return name;
}

} // namespace

std::string FunctionNameAt(std::uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr)
    return {};
  return WithoutParameters(Demangled(info.dli_sname));
}

std::string DescribeCodeAddress(std::uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0)
    return "unknown code";
  const std::string image = ImageName(info.dli_fname);
  char text[64];
  // With no symbol to count from, the offset is from the image base.
  if (info.dli_sname == nullptr) {
    std::snprintf(text, sizeof text, "+0x%llx",
                  static_cast<unsigned long long>(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
    return image + text;
  }
  std::snprintf(text, sizeof text, "+0x%llx",
                static_cast<unsigned long long>(address - reinterpret_cast<std::uintptr_t>(info.dli_saddr)));
  return WithoutParameters(Demangled(info.dli_sname)) + text + " (" + image + ")";
}

} // namespace tk
