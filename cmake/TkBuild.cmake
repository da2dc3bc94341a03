# Flags shared by every target of the Linux build, and the helpers that turn a folder of sources
# into test or benchmark programs without each folder keeping a list of its files.

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(TK_ARCH STREQUAL "x86")
  # -m32 is also in the preset's CMAKE_<LANG>_FLAGS so that CMake finds the i386 libraries.
  add_compile_options(-m32)
  add_link_options(-m32)
endif()

add_compile_options(-Wall -Wextra -fno-omit-frame-pointer)
# Every program links the test kernel's library at start-up, so its thread-local current machine
# can live in the static TLS block (no __tls_get_addr call per access), and nothing interposes on
# its functions, so calls inside it need not go through the PLT.
add_compile_options(-ftls-model=initial-exec -fno-semantic-interposition)

if(TK_SANITIZE)
  # The test kernel is built without RTTI, so the vptr check, which needs it, is left out.
  set(TK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined)
  if(TK_FUZZ)
    list(APPEND TK_SANITIZER_FLAGS -fsanitize=fuzzer-no-link)
  endif()
  add_compile_options(${TK_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

# tk_optimise_when_sanitized(<target>): the sanitized debug builds compile the test kernel, the
# driver and the session at -O1. They run every test and the sweeps of seeds, and at -O0 a whole
# session costs about four times what it costs at -O1, which keeps every sanitizer check and,
# with the frame pointer, whole stack traces. The tests' own code stays at -O0: libstdc++'s
# std::regex recurses once per character it matches, and its frames at -O1 under ASan overflow
# the main thread's stack on the long lines of a session's report page.
function(tk_optimise_when_sanitized target)
  if(TK_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# tk_add_program_per_source(<prefix> <dir> <link libraries...>): one executable per .cpp file of
# <dir>, named <prefix>_<file>.
function(tk_add_program_per_source prefix dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(targets "")
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${ARGN})
    list(APPEND targets ${target})
  endforeach()
  set(TK_PROGRAMS ${targets} PARENT_SCOPE)
endfunction()
