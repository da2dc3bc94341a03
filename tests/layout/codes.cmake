# The numbers of our codes against the cross toolchain's headers: every status, USBD status and
# control code that our declarations define as a macro (found by the preprocessor, so a new one is
# compared without being listed), the test kernel's codes that are constants (platform_codes.cpp:
# the hub's own USBD statuses and the bug check codes, the listing checked to name every one the
# two headers declare), and the statuses and system error codes
# of mqtool's table. Each name that the toolchain's headers also define must have the same
# number there; the names they lack are listed. A status or control code defined as a macro
# anywhere but with our declarations fails the check, since it would escape it.
#
# Run as cmake -P with HOST_CXX, DDK_CXX, SOURCE_DIR, WORK_DIR and DDK_FLAGS (a list); with
# -DPLANT=NAME=VALUE our side gives NAME that value instead, to show that a wrong number fails.
cmake_minimum_required(VERSION 3.25)

foreach(variable HOST_CXX DDK_CXX SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "codes.cmake needs -D${variable}=...")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK_DIR})
set(code_name "(STATUS|USBD_STATUS|IOCTL)_[A-Z0-9_]+")
set(ours_flags -m32 -std=c++20 -DTK_KERNEL_SIDE -fno-exceptions -fno-rtti -I${SOURCE_DIR}
  -I${SOURCE_DIR}/driver)
set(emit "#define CODE(name, value) asm volatile(\"\\n#@@ \" name \" %c0\" ::\"i\"((unsigned long long)(unsigned)(value)))\n")

# No code is defined outside our declarations.
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/driver/*.[ch]* ${SOURCE_DIR}/platform/*.[ch]*
  ${SOURCE_DIR}/tools/*.[ch]* ${SOURCE_DIR}/tests/*.[ch]* ${SOURCE_DIR}/bench/*.[ch]*)
foreach(source ${sources})
  if(source MATCHES "^driver/(wdm/[a-z_]+\\.h|public\\.h)$")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} stray REGEX "^#define ${code_name} ")
  if(stray)
    list(GET stray 0 first)
    message(SEND_ERROR "${source} defines a code of its own (${first}): declare it in driver/wdm/")
  endif()
endforeach()

# compile(<list out> <compiler> <source> <flags...>): the "#@@ NAME number" lines of the source's
# assembly, as "NAME number".
function(compile out compiler source)
  get_filename_component(name ${source} NAME_WE)
  execute_process(COMMAND ${compiler} ${ARGN} -S ${source} -o ${WORK_DIR}/${name}.s
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${source} does not compile:\n${errors}")
  endif()
  file(STRINGS ${WORK_DIR}/${name}.s lines REGEX "^#@@ ")
  list(TRANSFORM lines REPLACE "^#@@ " "")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Our macros, as the test kernel's build sees them.
set(our_headers "#include \"wdm/wdm.h\"\n#include \"public.h\"\n")
file(WRITE ${WORK_DIR}/our_headers.cpp "${our_headers}")
execute_process(COMMAND ${HOST_CXX} ${ours_flags} -dM -E ${WORK_DIR}/our_headers.cpp
  OUTPUT_VARIABLE macros RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "our declarations do not preprocess")
endif()
string(REGEX MATCHALL "#define ${code_name} " macros "${macros}")
list(TRANSFORM macros REPLACE "^#define ([A-Z0-9_]+) $" "\\1")
set(ours_source "${our_headers}")
if(PLANT MATCHES "^([A-Z0-9_]+)=(.+)$")
  string(APPEND ours_source "#undef ${CMAKE_MATCH_1}\n#define ${CMAKE_MATCH_1} (${CMAKE_MATCH_2})\n")
endif()
string(APPEND ours_source "${emit}void OurCodes() {\n")
foreach(macro ${macros})
  string(APPEND ours_source "  CODE(\"${macro}\", ${macro});\n")
endforeach()
file(WRITE ${WORK_DIR}/our_codes.cpp "${ours_source}}\n")
compile(ours ${HOST_CXX} ${WORK_DIR}/our_codes.cpp ${ours_flags})
# The constants: the listing names every one that the two headers declare.
set(listing ${SOURCE_DIR}/tests/layout/platform_codes.cpp)
file(READ ${listing} listed)
file(READ ${SOURCE_DIR}/platform/verifier/bugcheck.h declared)
string(REGEX MATCH "namespace bugcheck {[^}]*}" declared "${declared}")
file(READ ${SOURCE_DIR}/platform/usb/usbd_status.h usbd_declared)
string(REGEX MATCHALL "USBD_STATUS k[A-Za-z]+ =|uint32_t k[A-Za-z]+ =" declared "${declared}${usbd_declared}")
foreach(declaration ${declared})
  string(REGEX REPLACE "^.* (k[A-Za-z]+) =$" "\\1" constant "${declaration}")
  if(NOT listed MATCHES "::${constant}\\)")
    message(SEND_ERROR "${constant} is declared but has no line in ${listing}")
  endif()
endforeach()
compile(constants ${HOST_CXX} ${listing} ${ours_flags})
list(APPEND ours ${constants})

# mqtool's table: {status, "STATUS_NAME", system error, "ERROR_NAME", ...}.
file(READ ${SOURCE_DIR}/tools/mqtool/status_text.cpp table)
string(REGEX MATCHALL "{0x[0-9A-Fa-f]+, \"[A-Z_0-9]+\", [0-9]+, \"[A-Z_0-9]+\"" rows "${table}")
if(NOT rows)
  message(FATAL_ERROR "no row of mqtool's status table was read")
endif()
foreach(row ${rows})
  string(REGEX MATCH "{(0x[0-9A-Fa-f]+), \"([A-Z_0-9]+)\", ([0-9]+), \"([A-Z_0-9]+)\"" row "${row}")
  math(EXPR status "${CMAKE_MATCH_1}")
  list(APPEND ours "${CMAKE_MATCH_2} ${status}" "${CMAKE_MATCH_4} ${CMAKE_MATCH_3}")
endforeach()

# Each name has one number on our side.
list(REMOVE_DUPLICATES ours)
set(names "")
foreach(line ${ours})
  string(REPLACE " " ";" pair "${line}")
  list(GET pair 0 name)
  list(GET pair 1 number)
  if(DEFINED our_${name} AND NOT our_${name} STREQUAL number)
    message(SEND_ERROR "${name} is ${our_${name}} in one of our declarations and ${number} in another")
  endif()
  set(our_${name} ${number})
  list(APPEND names ${name})
endforeach()
list(REMOVE_DUPLICATES names)

# The same names through the toolchain's headers, where they define them.
set(theirs_source "#include \"wdm/wdm.h\"\n#include <bugcodes.h>\n#include <winerror.h>\n${emit}")
string(APPEND theirs_source "void TheirCodes() {\n")
foreach(name ${names})
  string(APPEND theirs_source "#ifdef ${name}\n  CODE(\"${name}\", ${name});\n#endif\n")
endforeach()
file(WRITE ${WORK_DIR}/their_codes.cpp "${theirs_source}}\n")
compile(theirs ${DDK_CXX} ${WORK_DIR}/their_codes.cpp -std=c++17 ${DDK_FLAGS} -I${SOURCE_DIR}/driver)

set(report "")
set(compared "")
foreach(line ${theirs})
  string(REPLACE " " ";" pair "${line}")
  list(GET pair 0 name)
  list(GET pair 1 number)
  list(APPEND compared ${name})
  if(NOT our_${name} STREQUAL number)
    math(EXPR mine "${our_${name}}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR other "${number}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND report "\n  ${name}: ours ${mine}, the toolchain's ${other}")
  endif()
endforeach()
set(missing ${names})
list(REMOVE_ITEM missing ${compared})
list(LENGTH names named)
list(LENGTH compared compared_count)
if(compared_count EQUAL 0)
  message(FATAL_ERROR "the toolchain's headers define none of our ${named} names")
endif()
message(STATUS "${compared_count} of our ${named} codes compared with the toolchain's headers")
message(STATUS "not in the toolchain's headers: ${missing}")
if(report)
  message(FATAL_ERROR "our numbers differ from the toolchain's:${report}")
endif()
