# svcstart_check_settings(TARGET USER PID_PATH LOG_PATH) stops the configure
# with a message naming the rule when a launcher's settings are unsafe. The
# run directory (the pid path's directory, which gets service.pid) and the
# log directory are made by path and handed to USER, who may then replace
# anything inside them; the log is opened by the path as written.
set(svcstartSharedDirs / /run /var/run /var/log /var/lib /var/cache /var/spool /tmp /var/tmp
    /home /etc /opt /srv /dev /proc /sys /boot /usr /var /root /mnt /media /bin /sbin /lib
    /lib32 /lib64 /libx32)
# Trees that hold no service's directories: the system's programs and the
# kernel's and devices' file systems.
set(svcstartSharedTrees /usr /proc /sys /dev)
# Directories where anyone can create a name first.
set(svcstartOpenDirs /tmp /var/tmp /run/lock /var/lock /dev/shm)

function(svcstart_check_settings target user pidPath logPath)
  set(prefix "svcstart: settings of ${target}:")
  foreach(value IN ITEMS "${user}" "${pidPath}" "${logPath}")
    if(value STREQUAL "" OR value MATCHES "\\)svcstart\"")
      message(FATAL_ERROR "${prefix} unusable setting \"${value}\"")
    endif()
  endforeach()
  foreach(path IN ITEMS "${pidPath}" "${logPath}")
    if(NOT path MATCHES "^/")
      message(FATAL_ERROR "${prefix} \"${path}\" must be an absolute path: a relative one would "
                          "hand over a directory of wherever svcstart is started")
    endif()
    # The log is opened by the path as written while its directory is made
    # from the cleaned one: the two must be the same.
    if(path MATCHES "//|/\\.\\.?(/|$)|/$")
      message(FATAL_ERROR "${prefix} \"${path}\" must be in normal form: no \".\" or \"..\" "
                          "elements, no \"//\", no trailing \"/\"")
    endif()
  endforeach()
  cmake_path(GET pidPath PARENT_PATH runDir)
  cmake_path(GET logPath PARENT_PATH logDir)
  foreach(kind IN ITEMS run log)
    set(dir "${${kind}Dir}")
    set(inTree FALSE)
    foreach(tree IN LISTS svcstartSharedTrees)
      string(FIND "${dir}/" "${tree}/" at)
      if(at EQUAL 0)
        set(inTree TRUE)
      endif()
    endforeach()
    foreach(open IN LISTS svcstartOpenDirs)
      string(FIND "${dir}" "${open}/" at)
      if(at EQUAL 0)
        message(FATAL_ERROR "${prefix} the ${kind} directory ${dir} lies under a directory where "
                            "anyone can create it first")
      endif()
    endforeach()
    if(dir IN_LIST svcstartSharedDirs OR inTree)
      message(FATAL_ERROR "${prefix} the ${kind} directory ${dir} is one the system shares: it "
                          "would be handed to ${user}; give the service a directory of its own")
    endif()
  endforeach()
  if(logPath STREQUAL "${runDir}/service.pid")
    message(FATAL_ERROR "${prefix} the log path ${logPath} is the pid file")
  endif()
  if(NOT runDir STREQUAL logDir)
    string(FIND "${logDir}/" "${runDir}/" logInRun)
    string(FIND "${runDir}/" "${logDir}/" runInLog)
    if(logInRun EQUAL 0 OR runInLog EQUAL 0)
      message(FATAL_ERROR "${prefix} the run directory ${runDir} and the log directory "
                          "${logDir} lie one inside the other: ${user} could replace the inner "
                          "one with a link to any directory, which the next start hands over")
    endif()
  endif()
endfunction()
