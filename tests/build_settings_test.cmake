# Configures the project once per layout, in one scratch build directory,
# with the layout's settings: each refused layout must stop the configure
# with the whole text of its rule, and each accepted one must configure.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P build_settings_test.cmake
# Catches a layout that hands a shared or root-owned directory to the user,
# one that gets there through a link of the build machine, a pid file that
# the log overwrites, a path whose cleaned and written forms differ, and a
# check so wide that it refuses usual layouts; and settings that configure
# without the warning they deserve.

set(failures 0)
set(count 0)

# configure(PID_PATH LOG_PATH USER [COMMAND...]) configures the project with
# these settings, through COMMAND when given (the command line follows it),
# and sets rc and output (stdout and stderr, white space collapsed).
function(configure pidPath logPath user)
  execute_process(
    COMMAND ${ARGN} "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}"
            -DSVCSTART_BUILD_TESTS=OFF "-DSVCSTART_USER=${user}"
            "-DSVCSTART_PID_PATH=${pidPath}" "-DSVCSTART_LOG_PATH=${logPath}"
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " output "${out} ${err}")
  set(rc "${rc}" PARENT_SCOPE)
  set(output "${output}" PARENT_SCOPE)
endfunction()

# expect(PID_PATH LOG_PATH WANTED) checks what the last configure gave:
# WANTED "-" for success, otherwise the refusal's text after the prefix.
function(expect pidPath logPath wanted)
  math(EXPR n "${count} + 1")
  set(count ${n} PARENT_SCOPE)
  if(wanted STREQUAL "-")
    if(rc EQUAL 0)
      return()
    endif()
    message(SEND_ERROR "${pidPath} and ${logPath}: refused, but should configure: ${output}")
  else()
    string(FIND "${output}" "svcstart: settings of svcstart: ${wanted}" found)
    if(NOT rc EQUAL 0 AND NOT found EQUAL -1)
      return()
    endif()
    message(SEND_ERROR "${pidPath} and ${logPath}: wanted a refusal saying \"${wanted}\"; "
                       "exit ${rc}: ${output}")
  endif()
  math(EXPR n "${failures} + 1")
  set(failures ${n} PARENT_SCOPE)
endfunction()

# The layouts that a start given at run time judges alike. Their texts hold
# ";", which CMake's lists take for a separator: it stands as "\x01" meanwhile.
file(READ "${SOURCE_DIR}/tests/fixtures/layouts" table)
string(ASCII 1 semicolon)
string(REPLACE ";" "${semicolon}" table "${table}")
string(REGEX REPLACE "\n$" "" table "${table}")
string(REPLACE "\n" ";" lines "${table}")
list(FILTER lines EXCLUDE REGEX "^#")
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 pidPath)
  list(GET fields 1 logPath)
  list(GET fields 2 wanted)
  string(REPLACE "${semicolon}" ";" wanted "${wanted}")
  configure("${pidPath}" "${logPath}" daemon)
  expect("${pidPath}" "${logPath}" "${wanted}")
endforeach()

# Warnings that leave the configure to succeed.
set(home /home/orvik)
# user | pid path | log path | the warning's text
set(warned
    "daemon|${home}/run/app.pid|${home}/log/app.log|a start writes its pid to ${home}/run/service.pid, not to ${home}/run/app.pid: the pid path names the run directory only"
    "root|${home}/run/service.pid|${home}/log/app.log|the service user is root: a start hands nothing to anyone, and its directories, its files and its process stay root's"
)
foreach(row IN LISTS warned)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 user)
  list(GET fields 1 pidPath)
  list(GET fields 2 logPath)
  list(GET fields 3 wanted)
  configure("${pidPath}" "${logPath}" "${user}")
  math(EXPR count "${count} + 1")
  string(FIND "${output}" "CMake Warning" warning)
  string(FIND "${output}" "svcstart: settings of svcstart: ${wanted}" found)
  if(NOT rc EQUAL 0 OR warning EQUAL -1 OR found EQUAL -1)
    message(SEND_ERROR "${user}, ${pidPath} and ${logPath}: wanted a warning saying "
                       "\"${wanted}\" and success; exit ${rc}: ${output}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
# The usual layout configures without either warning.
configure("${home}/rundir/service.pid" "${home}/logdir/service.log" daemon)
math(EXPR count "${count} + 1")
string(FIND "${output}" "CMake Warning" warning)
if(NOT rc EQUAL 0 OR NOT warning EQUAL -1)
  message(SEND_ERROR "the usual layout: wanted success without a warning; exit ${rc}: ${output}")
  math(EXPR failures "${failures} + 1")
endif()

# Layouts that only the links of the build machine make unsafe. The links
# stand in a tmpfs over /srv in a private mount namespace, so that their
# written paths break no rule wherever the tree is built.
set(links /srv/links)
# link name | its target
set(linkTable
    "etc|/etc"
    "cron|/etc/cron.d"
    "lock|/run/lock"
    "shared|/var/lib"
    "logs|run/log"
    "same|run"
    "data|/srv/data")
# pid path | log path | the refusal's text up to its ";", "-" for one that
# configures
set(linked
    "${links}/cron/service.pid|${home}/l/service.log|the run directory ${links}/cron (/etc/cron.d on this machine) lies in /etc, a tree that belongs to the system: it would be handed to daemon"
    "${home}/r/service.pid|${links}/etc/sudoers.d/service.log|the log directory ${links}/etc/sudoers.d (/etc/sudoers.d on this machine) lies in /etc, a tree that belongs to the system"
    "${links}/lock/service.pid|${home}/l/service.log|the run directory ${links}/lock (/run/lock on this machine) is one the system shares: it would be handed to daemon"
    "${links}/lock/app/deeper/service.pid|${home}/l/service.log|the run directory ${links}/lock/app/deeper (/run/lock/app/deeper on this machine) lies under a directory where anyone can create it first"
    "${home}/r/service.pid|${links}/shared/service.log|the log directory ${links}/shared (/var/lib on this machine) is one the system shares"
    "${links}/run/service.pid|${links}/logs/service.log|the run directory ${links}/run and the log directory ${links}/logs (${links}/run/log on this machine) lie one inside the other"
    "${links}/run/service.pid|${links}/same/service.pid|the log path ${links}/same/service.pid (${links}/run/service.pid on this machine) is the pid file"
    "${links}/data/run/service.pid|${links}/data/log/service.log|-")
set(mounted "")
foreach(dir IN ITEMS "${SOURCE_DIR}" "${WORK_DIR}")
  file(REAL_PATH "${dir}" real)
  if(real MATCHES "^/srv(/|$)")
    set(mounted "the tree lies below /srv")
  endif()
endforeach()
find_program(unshare unshare)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  set(mounted "not root")
elseif(NOT unshare)
  set(mounted "no unshare")
endif()
if(NOT mounted STREQUAL "")
  message(STATUS "skipped the layouts through links: they need root, unshare and a tree outside "
                 "/srv (${mounted})")
else()
  set(script "mount -t tmpfs -o mode=0755 tmpfs /srv && mkdir ${links}")
  foreach(link IN LISTS linkTable)
    string(REPLACE "|" ";" fields "${link}")
    list(GET fields 0 name)
    list(GET fields 1 target)
    string(APPEND script " && ln -s ${target} ${links}/${name}")
  endforeach()
  string(APPEND script " && exec \"$@\"")
  foreach(row IN LISTS linked)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 pidPath)
    list(GET fields 1 logPath)
    list(GET fields 2 wanted)
    configure("${pidPath}" "${logPath}" daemon "${unshare}" --mount --propagation private -- sh -c
              "${script}" sh)
    expect("${pidPath}" "${logPath}" "${wanted}")
  endforeach()
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${count} layouts gave the wrong result")
endif()
message(STATUS "all ${count} layouts gave the right result")
