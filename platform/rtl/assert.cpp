// A driver's failed assertion. A checked kernel prints the assertion and breaks into the
// debugger; with none attached the breakpoint is an unhandled kernel-mode exception, and the
// system stops. A test has no debugger: the run stops with that bug check, and its report names
// the assertion, its file and line.
#include <cstring>

#include "platform/ke/trace.h"
#include "platform/verifier/bugcheck.h"
#include "wdm/rtl.h"

namespace {

constexpr std::uintptr_t kStatusBreakpoint = 0x80000003;

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

} // namespace

extern "C" VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PCHAR Message) {
  tk::EnterService("RtlAssert");
  const auto* assertion = static_cast<const char*>(FailedAssertion);
  const auto* file = static_cast<const char*>(FileName);
  tk::BugCheckF(tk::bugcheck::kKmodeExceptionNotHandled, kStatusBreakpoint,
                reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), 0, 0,
                "assertion failed: %s%s%s at %s line %lu", assertion ? assertion : "?",
                Message ? ": " : "", Message ? Message : "", file ? BaseName(file) : "?",
                static_cast<unsigned long>(LineNumber));
}
