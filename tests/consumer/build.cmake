# Installs the library's component into a scratch prefix and builds the
# consumer beside this script against it twice, through find_package and
# through pkg-config, each with the compiler's default standard. Checks that
# the component installs exactly the library's files, where GNUInstallDirs
# puts them.
#   cmake -DBUILD_DIR=... -DBUILD_TYPE=... -DWORK_DIR=... -DCXX=... -DLIBDIR=...
#         -DINCLUDEDIR=... -DMANDIR=... -DMAN_PAGE=.../svcstart.3 [-DFLAGS=...]
#         -P build.cmake
# Catches a package that misses a file or puts one elsewhere, a target or
# .pc file without the standard the header needs or without the include or
# library flags, and a library whose symbols collide with a program's own
# platform or service.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(failed)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown}\nfailed (${failed}):\n${out}")
  endif()
endfunction()

cmake_path(GET CMAKE_CURRENT_LIST_FILE PARENT_PATH source)
set(prefix "${WORK_DIR}/prefix")
string(TOLOWER "${BUILD_TYPE}" config)
if(config STREQUAL "")
  set(config noconfig)
endif()
file(REMOVE_RECURSE "${WORK_DIR}")

run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --component Development)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
set(wanted
    "${INCLUDEDIR}/svcstart/svcstart.h"
    "${LIBDIR}/cmake/svcstart/svcstartConfig.cmake"
    "${LIBDIR}/cmake/svcstart/svcstartConfigVersion.cmake"
    "${LIBDIR}/cmake/svcstart/svcstartTargets-${config}.cmake"
    "${LIBDIR}/cmake/svcstart/svcstartTargets.cmake"
    "${LIBDIR}/libsvcstart.a"
    "${LIBDIR}/pkgconfig/svcstart.pc"
    "${MANDIR}/man3/svcstart.3.gz"
    "${DATAROOTDIR}/doc/libsvcstart-dev/examples/line_service.cc"
    "${DATAROOTDIR}/doc/libsvcstart-dev/examples/logrotate.conf"
    "${DATAROOTDIR}/doc/libsvcstart-dev/examples/run")
list(SORT wanted)
if(NOT installed STREQUAL wanted)
  string(REPLACE ";" "\n  " installed "${installed}")
  string(REPLACE ";" "\n  " wanted "${wanted}")
  message(FATAL_ERROR "the component Development installed\n  ${installed}\nnot\n  ${wanted}")
endif()
# The page as gzip -9n gives it: no name, no time, the same bytes each build.
run(gzip -9n -c "${MAN_PAGE}" OUTPUT_FILE "${WORK_DIR}/svcstart.3.gz")
file(SHA256 "${WORK_DIR}/svcstart.3.gz" expectedPage)
file(SHA256 "${prefix}/${MANDIR}/man3/svcstart.3.gz" installedPage)
if(NOT expectedPage STREQUAL installedPage)
  message(FATAL_ERROR "man3/svcstart.3.gz is not gzip -9n of ${MAN_PAGE}")
endif()

# The examples as they are in the tree, the run script executable.
foreach(example line_service.cc logrotate.conf run)
  file(SHA256 "${EXAMPLES}/${example}" expectedExample)
  file(SHA256 "${prefix}/${DATAROOTDIR}/doc/libsvcstart-dev/examples/${example}" installedExample)
  if(NOT expectedExample STREQUAL installedExample)
    message(FATAL_ERROR "the installed example ${example} differs from ${EXAMPLES}/${example}")
  endif()
endforeach()
execute_process(COMMAND test -x "${prefix}/${DATAROOTDIR}/doc/libsvcstart-dev/examples/run"
                RESULT_VARIABLE notExecutable)
if(notExecutable)
  message(FATAL_ERROR "the installed run script is not executable")
endif()

# find_package, in a project that sets no standard.
run("${CMAKE_COMMAND}" -S "${source}" -B "${WORK_DIR}/find-package"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/find-package")

# pkg-config, with nothing on the command line but what it gives; only the
# scratch prefix is searched.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig"
          pkg-config --cflags --libs svcstart
  OUTPUT_VARIABLE pkgFlags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "pkg-config --cflags --libs svcstart failed (${failed})")
endif()
separate_arguments(pkgFlags UNIX_COMMAND "${pkgFlags}")
separate_arguments(extraFlags UNIX_COMMAND "${FLAGS}")
file(MAKE_DIRECTORY "${WORK_DIR}/pkg-config")
# The dialect is the consumer's own: pkg-config gives none, and a GNU one
# stays GNU.
run("${CXX}" ${extraFlags} -std=gnu++23 -DSVCSTART_CONSUMER_GNU_DIALECT -Wall -Werror
    -o "${WORK_DIR}/pkg-config/consumer" "${source}/consumer.cc" ${pkgFlags})
# Under an older standard the header stops with its one error.
execute_process(COMMAND "${CXX}" ${extraFlags} -std=c++20 -fsyntax-only "${source}/consumer.cc"
                        ${pkgFlags}
                RESULT_VARIABLE older ERROR_VARIABLE olderOutput)
# Only the #error comes from the header itself; what follows is the
# consumer's own code missing the declarations.
string(REGEX MATCHALL "svcstart\\.h:[0-9]+:[0-9]+: error:[^\n]*" olderErrors "${olderOutput}")
list(LENGTH olderErrors olderCount)
if(older EQUAL 0 OR NOT olderCount EQUAL 1 OR NOT olderErrors MATCHES "svcstart.h needs C\\+\\+23")
  message(FATAL_ERROR "under -std=c++20 the header gave not one clear error:\n${olderOutput}")
endif()
