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
