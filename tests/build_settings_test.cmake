# Configures the project once per row, in one scratch build directory, with
# the row's settings: each refused layout must stop the configure with the
# message of its rule, and each accepted one must configure.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P build_settings_test.cmake
# Catches a layout that hands a shared or root-owned directory to the user, a
# pid file that the log overwrites, a path whose cleaned and written forms
# differ, and a check so wide that it refuses usual layouts.

set(home /home/orvik)
# pid path | log path | the message, "-" for a layout that configures
set(rows
    "${home}/rundir/service.pid|${home}/logdir/service.log|-"
    "${home}/svc/service.pid|${home}/svc/service.log|-"
    "/run/web/service.pid|/var/log/web/service.log|-"
    "/srv/app/run/app.pid|/srv/app/log/app.log|-"
    "${home}/run/service.pid|${home}/run/log/service.log|lie one inside the other"
    "${home}/run/log/service.pid|${home}/run/service.log|lie one inside the other"
    "${home}/run/service.pid|${home}/run|lie one inside the other"
    "${home}/run/app.pid|${home}/run/service.pid|the log path ${home}/run/service.pid is the pid file"
    "${home}/./run/service.pid|${home}/logdir/service.log|must be in normal form"
    "${home}/run/service.pid|${home}/x/../logdir/service.log|must be in normal form"
    "${home}//run/service.pid|${home}/logdir/service.log|must be in normal form"
    "${home}/run/service.pid/|${home}/logdir/service.log|must be in normal form"
    "${home}/run/service.pid|${home}/logdir/.|must be in normal form"
    "run/service.pid|${home}/logdir/service.log|must be an absolute path"
    "/service.pid|${home}/logdir/service.log|the run directory / is one the system shares"
    "${home}/run/service.pid|/var/log/svc.log|the log directory /var/log is one the system shares"
    "/run/service.pid|${home}/logdir/service.log|the run directory /run is one the system shares"
    "/var/run/service.pid|${home}/logdir/service.log|the run directory /var/run is one the system shares"
    "/var/lib/service.pid|${home}/l/service.log|the run directory /var/lib is one the system shares"
    "/var/cache/service.pid|${home}/l/service.log|the run directory /var/cache is one the system"
    "/var/spool/service.pid|${home}/l/service.log|the run directory /var/spool is one the system"
    "/home/service.pid|${home}/l/service.log|the run directory /home is one the system shares"
    "/etc/service.pid|${home}/l/service.log|the run directory /etc is one the system shares"
    "/usr/service.pid|${home}/l/service.log|the run directory /usr is one the system shares"
    "/usr/local/app/service.pid|${home}/l/service.log|the run directory /usr/local/app is one"
    "/opt/service.pid|${home}/l/service.log|the run directory /opt is one the system shares"
    "/srv/service.pid|${home}/l/service.log|the run directory /srv is one the system shares"
    "/dev/service.pid|${home}/l/service.log|the run directory /dev is one the system shares"
    "/proc/service.pid|${home}/l/service.log|the run directory /proc is one the system shares"
    "/sys/service.pid|${home}/l/service.log|the run directory /sys is one the system shares"
    "/boot/service.pid|${home}/l/service.log|the run directory /boot is one the system shares"
    "/tmp/service.pid|${home}/l/service.log|the run directory /tmp is one the system shares"
    "/var/tmp/service.pid|${home}/l/service.log|the run directory /var/tmp is one the system"
    "/var/service.pid|${home}/l/service.log|the run directory /var is one the system shares"
    "/root/service.pid|${home}/l/service.log|the run directory /root is one the system shares"
    "/bin/service.pid|${home}/l/service.log|the run directory /bin is one the system shares"
    "/lib64/service.pid|${home}/l/service.log|the run directory /lib64 is one the system shares"
    "/mnt/service.pid|${home}/l/service.log|the run directory /mnt is one the system shares"
    "/dev/shm/app/service.pid|${home}/l/service.log|the run directory /dev/shm/app lies under a directory where anyone"
    "/run/lock/app/service.pid|${home}/l/service.log|the run directory /run/lock/app lies under a directory where anyone"
    "/var/lock/app/service.pid|${home}/l/service.log|the run directory /var/lock/app lies under a directory where anyone"
    "/sys/fs/app/service.pid|${home}/l/service.log|the run directory /sys/fs/app is one the system shares"
    "/proc/app/service.pid|${home}/l/service.log|the run directory /proc/app is one the system shares"
    "/run/app/service.pid|/var/lib/app/app.log|-"
    "/tmp/app/service.pid|${home}/l/service.log|the run directory /tmp/app lies under a directory where anyone"
    "${home}/r/service.pid|/var/tmp/app/svc.log|the log directory /var/tmp/app lies under a directory where anyone"
)

set(failures 0)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 pidPath)
  list(GET fields 1 logPath)
  list(GET fields 2 wanted)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}" -DSVCSTART_BUILD_TESTS=OFF
            "-DSVCSTART_PID_PATH=${pidPath}" "-DSVCSTART_LOG_PATH=${logPath}"
    RESULT_VARIABLE rc
    OUTPUT_QUIET
    ERROR_VARIABLE errors)
  string(REGEX REPLACE "[ \t\r\n]+" " " errors "${errors}")
  if(wanted STREQUAL "-")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${pidPath} and ${logPath}: refused, but should configure: ${errors}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${errors}" "${wanted}" found)
    if(rc EQUAL 0 OR found EQUAL -1)
      message(SEND_ERROR "${pidPath} and ${logPath}: wanted a refusal saying \"${wanted}\"; "
                         "exit ${rc}: ${errors}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
list(LENGTH rows count)
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${count} layouts gave the wrong result")
endif()
message(STATUS "all ${count} layouts gave the right result")
