// Counted strings. A UNICODE_STRING counts bytes; its buffer need not be terminated, but one
// made from a terminated string keeps the terminator inside MaximumLength.
#include <string>

#include "platform/ke/trace.h"
#include "platform/verifier/verifier.h"
#include "wdm/ex.h"
#include "wdm/rtl.h"

namespace {

// The largest even byte count a USHORT holds with room left for a terminator; a longer string
// is cut there, so Length never wraps around.
constexpr std::size_t kMaxStringBytes = 0xFFFC;

} // namespace

extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  tk::EnterService("RtlInitUnicodeString");
  tk::RequireIrqlAtMost("RtlInitUnicodeString", tk::kDispatchLevel);
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
  if (SourceString == nullptr) {
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    return;
  }
  std::size_t bytes = std::char_traits<char16_t>::length(SourceString) * sizeof(WCHAR);
  if (bytes > kMaxStringBytes)
    bytes = kMaxStringBytes;
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

// Frees a buffer that the kernel allocated for the caller (an interface name, a string from a
// direct registry query) and empties the string, so a second call does nothing.
extern "C" VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  tk::EnterService("RtlFreeUnicodeString");
  tk::RequireIrqlAtMost("RtlFreeUnicodeString", tk::kPassiveLevel);
  if (UnicodeString->Buffer != nullptr)
    ExFreePool(UnicodeString->Buffer);
  UnicodeString->Buffer = nullptr;
  UnicodeString->Length = 0;
  UnicodeString->MaximumLength = 0;
}
