# Layout parity: compiles probe.cpp to assembly against our declarations (once as the driver sees
# them, once as the test kernel does) and against the cross toolchain's DDK headers, extracts the
# "#@@ kind name number" lines and fails on any line that differs.
#
# Run as cmake -P with HOST_CXX, DDK_CXX, PROBE, INCLUDE_DIR, WORK_DIR and DDK_FLAGS (a list).
cmake_minimum_required(VERSION 3.25)

foreach(variable HOST_CXX DDK_CXX PROBE INCLUDE_DIR WORK_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "parity.cmake needs -D${variable}=...")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK_DIR})

# compile_probe(<name> <compiler> <flags...>): leaves the probe's lines in list <name>.
function(compile_probe name compiler)
  set(assembly ${WORK_DIR}/${name}.s)
  execute_process(
    COMMAND ${compiler} ${ARGN} -S -I${INCLUDE_DIR} ${PROBE} -o ${assembly}
    RESULT_VARIABLE result
    ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "the probe does not compile as ${name}; the declarations differ:\n${errors}")
  endif()
  file(STRINGS ${assembly} lines REGEX "^#@@ ")
  list(TRANSFORM lines REPLACE "^#@@ " "")
  list(LENGTH lines count)
  if(count EQUAL 0)
    message(FATAL_ERROR "the probe compiled as ${name} emitted nothing")
  endif()
  file(WRITE ${WORK_DIR}/${name}.txt "")
  foreach(line ${lines})
    file(APPEND ${WORK_DIR}/${name}.txt "${line}\n")
  endforeach()
  set(${name} "${lines}" PARENT_SCOPE)
endfunction()

# Both lists come from the same source in the same order, so line i of one is line i of the other.
function(compare ours theirs)
  list(LENGTH ${ours} ours_count)
  list(LENGTH ${theirs} theirs_count)
  if(NOT ours_count EQUAL theirs_count)
    message(FATAL_ERROR "${ours} has ${ours_count} lines, ${theirs} ${theirs_count}")
  endif()
  set(report "")
  math(EXPR last "${ours_count} - 1")
  foreach(index RANGE ${last})
    list(GET ${ours} ${index} mine)
    list(GET ${theirs} ${index} other)
    if(NOT mine STREQUAL other)
      string(APPEND report "\n  ${ours}: ${mine}\n  ${theirs}: ${other}")
    endif()
  endforeach()
  if(report)
    message(SEND_ERROR "${ours} and ${theirs} differ:${report}")
  endif()
  message(STATUS "${ours} and ${theirs}: ${ours_count} sizes, offsets and values compared")
endfunction()

compile_probe(driver ${HOST_CXX} -m32 -std=c++17 -fshort-wchar -fno-exceptions -fno-rtti)
compile_probe(kernel ${HOST_CXX} -m32 -std=c++20 -DTK_KERNEL_SIDE -fno-exceptions -fno-rtti)
compile_probe(toolchain ${DDK_CXX} -std=c++17 ${DDK_FLAGS})
compare(driver toolchain)
compare(kernel toolchain)
