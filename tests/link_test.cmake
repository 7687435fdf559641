# Checks what the start cost of the launcher (and of svcrun) rests on: it
# needs libc.so.6 alone (no shared C++ runtime loaded at start, no dynamic
# loader of its own), and nothing of the C++ exception runtime is linked
# into it (no __cxa_throw, no personality routine, no exception globals
# reached through __tls_get_addr).
#   cmake -DPROGRAM=... -DREADELF=... -DNM=... -P link_test.cmake
# PROGRAM must be the unstripped binary of the build tree.
# Catches a build that brings libstdc++ back, shared or static: a throw, a
# thread_local reached through the loader, a throw helper or allocation
# function that the launcher no longer defines.

foreach(variable PROGRAM READELF NM)
  if(NOT ${variable})
    message(FATAL_ERROR "link_test.cmake: ${variable} is not set")
  endif()
endforeach()

set(failures 0)

execute_process(COMMAND "${READELF}" -d "${PROGRAM}" OUTPUT_VARIABLE dynamic
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf -d ${PROGRAM} failed: ${status}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" neededLines "${dynamic}")
set(needed "")
foreach(line IN LISTS neededLines)
  string(REGEX REPLACE ".*\\[([^]]*)\\]$" "\\1" library "${line}")
  list(APPEND needed "${library}")
endforeach()
if(NOT needed STREQUAL "libc.so.6")
  message(SEND_ERROR "${PROGRAM} needs \"${needed}\", not libc.so.6 alone")
  math(EXPR failures "${failures} + 1")
endif()

execute_process(COMMAND "${NM}" "${PROGRAM}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm ${PROGRAM} failed: ${status}")
endif()
# A stripped binary would pass what follows without a look.
if(NOT symbols MATCHES "(^|\n)[0-9a-f]+ T main\n")
  message(FATAL_ERROR "nm finds no main in ${PROGRAM}: not the unstripped binary")
endif()
foreach(symbol __cxa_throw __gxx_personality_v0 __tls_get_addr)
  string(REGEX MATCHALL "[^\n]* ${symbol}(@[^\n]*)?(\n|$)" found "${symbols}")
  if(found)
    string(STRIP "${found}" found)
    message(SEND_ERROR "${PROGRAM} has ${symbol}: ${found}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

if(failures EQUAL 0)
  message(STATUS "${PROGRAM}: needs libc.so.6 alone; no __cxa_throw, __gxx_personality_v0 "
                 "or __tls_get_addr")
endif()
