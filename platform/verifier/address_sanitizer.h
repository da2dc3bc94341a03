#pragma once

// TK_ASAN is defined when the build runs under AddressSanitizer (gcc's and clang's ways of saying
// so), with the sanitizer's interface at hand: the pool poisons freed blocks, the fiber switch
// tells the sanitizer about stacks, and the hub poisons bytes a device never sent.
#if defined(__SANITIZE_ADDRESS__)
#define TK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TK_ASAN 1
#endif
#endif

#if defined(TK_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
