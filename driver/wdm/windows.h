// The Windows build takes the cross toolchain's DDK headers.
#pragma once

// The DDK header declares these two as functions where the C++ compiler already has them as
// intrinsics; these markers make it skip its own declarations.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ddk/wdm.h>
