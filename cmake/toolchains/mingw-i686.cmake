# Cross build for 32-bit Windows with mingw-w64: the driver as a native kernel-mode image.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TK_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TK_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TK_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${TK_MINGW_TRIPLE}-windres)

# Headers and import libraries come from the cross toolchain's tree alone; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
