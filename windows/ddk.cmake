# How the cross toolchain's DDK headers are compiled for the driver, shared by the Windows build
# and by the layout parity check so that both see the same declarations.
#
# 0x0600 is the lowest version for which the toolchain's wdm.h compiles: below it the stack
# location names a power-context type that the header declares only from 0x0600 on. None of the
# layouts that the driver touches depends on the version; the driver calls no routine newer than
# Windows XP's.
set(TK_DDK_DEFINITIONS _WIN32_WINNT=0x0600)
set(TK_DDK_COMPILE_OPTIONS -fno-exceptions -fno-rtti)

# Both as one list of compiler flags, for the checks that run the compiler themselves.
list(TRANSFORM TK_DDK_DEFINITIONS PREPEND -D OUTPUT_VARIABLE TK_DDK_FLAGS)
list(APPEND TK_DDK_FLAGS ${TK_DDK_COMPILE_OPTIONS})
