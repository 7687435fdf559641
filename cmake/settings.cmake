# svcstart_check_settings(TARGET USER PID_PATH LOG_PATH) stops the configure
# with a message naming the rule when a launcher's settings are unsafe. The
# run directory (the pid path's directory, which gets service.pid) and the
# log directory are made by path and handed to USER, who may then replace
# anything inside them; the log is opened by the path as written.
#
# It warns, and configures, where settings do less than they seem to: a pid
# path whose file name is not service.pid, and a service user root, to whom
# nothing is handed.
#
# Each directory is judged as written and as this machine resolves it, so
# that an alias such as /var/run -> /run or /lib -> /usr/lib is no way round
# a rule. The same lists make service/layout_lists.h, by which a start judges
# a layout given at run time by its text.

# Directories where anyone can create a name first.
set(svcstartOpenDirs
    /tmp
    /var/tmp
    /run/lock
    /var/lock
    /var/run/lock
    /run/shm
    /var/run/shm
    /dev/shm)

# Directories the system shares: handed to the user, they would give it
# what every other program keeps there, and each of those above.
set(svcstartSharedDirs
    /
    /run
    /var/run
    /var/log
    /var/lib
    /var/cache
    /var/spool
    /home
    /etc
    /opt
    /srv
    /dev
    /proc
    /sys
    /boot
    /usr
    /var
    /root
    /mnt
    /media
    /bin
    /sbin
    /lib
    /lib32
    /lib64
    /libx32)
list(APPEND svcstartSharedDirs ${svcstartOpenDirs})

# Trees that hold no service's directories: the system's configuration,
# programs, libraries and boot files, root's home, the spool of its jobs and
# the mail, the state of the package tools (whose files root runs at the
# next package operation), the state that the login manager, the service
# manager and the device manager keep in /run, and the kernel's and devices'
# file systems. A service's own /var/lib/NAME or /var/cache/NAME stays
# allowed. The /var/run forms stand beside the /run ones: a start judges a
# layout given at run time by its text. "/lib*" is every directory of "/"
# whose name starts with "lib".
set(svcstartSystemTrees
    /etc
    /root
    /boot
    /usr
    /bin
    /sbin
    /lib*
    /var/spool
    /var/mail
    /var/lib/dpkg
    /var/lib/apt
    /var/cache/apt
    /var/cache/debconf
    /run/user
    /var/run/user
    /run/systemd
    /var/run/systemd
    /run/udev
    /var/run/udev
    /proc
    /sys
    /dev)

# svcstart_write_layout_lists(OUTPUT) writes these lists to OUTPUT as the
# C++ header service/layout_lists.h.
function(svcstart_write_layout_lists output)
  foreach(list IN ITEMS svcstartSharedDirs svcstartSystemTrees svcstartOpenDirs)
    list(JOIN ${list} "\", \"" joined)
    set(${list}Text "\"${joined}\"")
  endforeach()
  configure_file("${PROJECT_SOURCE_DIR}/service/layout_lists.h.in" "${output}" @ONLY)
endfunction()

# _svcstart_resolve(PATH VAR) sets VAR to PATH as this machine resolves it:
# the longest part that exists with every link followed, and the missing
# rest appended as written. A link whose target is missing is followed too.
function(_svcstart_resolve path var)
  set(rest "")
  set(links 0)
  while(NOT EXISTS "${path}")
    if(IS_SYMLINK "${path}" AND links LESS 40)
      math(EXPR links "${links} + 1")
      file(READ_SYMLINK "${path}" target)
      if(NOT target MATCHES "^/")
        cmake_path(GET path PARENT_PATH parent)
        set(target "${parent}/${target}")
      endif()
      set(path "${target}")
    else()
      cmake_path(GET path FILENAME name)
      cmake_path(GET path PARENT_PATH path)
      set(rest "/${name}${rest}")
    endif()
  endwhile()
  file(REAL_PATH "${path}" real)
  if(real STREQUAL "/" AND NOT rest STREQUAL "")
    set(real "")
  endif()
  set(real "${real}${rest}")
  cmake_path(NORMAL_PATH real)
  string(REGEX REPLACE "(.)/$" "\\1" real "${real}")
  set(${var} "${real}" PARENT_SCOPE)
endfunction()

# _svcstart_check_directory(PREFIX KIND DIR SHOWN USER) stops the configure
# when DIR, the run or log directory as KIND says, is one that must not be
# handed to USER; SHOWN is how the message names it.
function(_svcstart_check_directory prefix kind dir shown user)
  foreach(open IN LISTS svcstartOpenDirs)
    string(FIND "${dir}" "${open}/" at)
    if(at EQUAL 0)
      message(FATAL_ERROR "${prefix} the ${kind} directory ${shown} lies under a directory where "
                          "anyone can create it first")
    endif()
  endforeach()
  if(dir IN_LIST svcstartSharedDirs)
    message(FATAL_ERROR "${prefix} the ${kind} directory ${shown} is one the system shares: it "
                        "would be handed to ${user}; give the service a directory of its own")
  endif()
  string(REGEX MATCH "^/[^/]*" top "${dir}")
  foreach(tree IN LISTS svcstartSystemTrees)
    if(tree MATCHES "\\*$")
      string(REGEX REPLACE "\\*$" "" stem "${tree}")
      string(FIND "${top}" "${stem}" at)
      set(tree "${top}")
    else()
      string(FIND "${dir}/" "${tree}/" at)
    endif()
    if(at EQUAL 0)
      message(FATAL_ERROR "${prefix} the ${kind} directory ${shown} lies in ${tree}, a tree that "
                          "belongs to the system: it would be handed to ${user}; give the "
                          "service a directory of its own")
    endif()
  endforeach()
endfunction()

# _svcstart_check_layout(PREFIX USER RUN_DIR LOG_DIR LOG_PATH RUN_SHOWN
# LOG_SHOWN LOG_PATH_SHOWN) stops the configure when the directories, or the
# log path against the pid file, break a rule; the messages name each path
# as its *_SHOWN says.
function(_svcstart_check_layout prefix user runDir logDir logPath runShown logShown logPathShown)
  _svcstart_check_directory("${prefix}" run "${runDir}" "${runShown}" "${user}")
  _svcstart_check_directory("${prefix}" log "${logDir}" "${logShown}" "${user}")
  if(logPath STREQUAL "${runDir}/service.pid")
    message(FATAL_ERROR "${prefix} the log path ${logPathShown} is the pid file")
  endif()
  if(NOT runDir STREQUAL logDir)
    string(FIND "${logDir}/" "${runDir}/" logInRun)
    string(FIND "${runDir}/" "${logDir}/" runInLog)
    if(logInRun EQUAL 0 OR runInLog EQUAL 0)
      message(FATAL_ERROR "${prefix} the run directory ${runShown} and the log directory "
                          "${logShown} lie one inside the other: ${user} could replace the inner "
                          "one with a link to any directory, which the next start hands over")
    endif()
  endif()
endfunction()

# _svcstart_show(VAR WRITTEN REAL) sets VAR to how a message names a path:
# as written, and as this machine resolves it where that differs.
macro(_svcstart_show var written real)
  set(${var} "${written}")
  if(NOT "${real}" STREQUAL "${written}")
    string(APPEND ${var} " (${real} on this machine)")
  endif()
endmacro()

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
  _svcstart_check_layout("${prefix}" "${user}" "${runDir}" "${logDir}" "${logPath}"
                         "${runDir}" "${logDir}" "${logPath}")
  _svcstart_resolve("${runDir}" realRunDir)
  _svcstart_resolve("${logDir}" realLogDir)
  _svcstart_resolve("${logPath}" realLogPath)
  if(NOT realRunDir STREQUAL runDir OR NOT realLogDir STREQUAL logDir
     OR NOT realLogPath STREQUAL logPath)
    _svcstart_show(runShown "${runDir}" "${realRunDir}")
    _svcstart_show(logShown "${logDir}" "${realLogDir}")
    _svcstart_show(logPathShown "${logPath}" "${realLogPath}")
    _svcstart_check_layout("${prefix}" "${user}" "${realRunDir}" "${realLogDir}" "${realLogPath}"
                           "${runShown}" "${logShown}" "${logPathShown}")
  endif()

  # A caller that chose such settings on purpose (the tests' launchers) sets
  # svcstartNoteLevel to STATUS.
  if(NOT svcstartNoteLevel)
    set(svcstartNoteLevel WARNING)
  endif()
  cmake_path(GET pidPath FILENAME pidName)
  if(NOT pidName STREQUAL "service.pid")
    message(${svcstartNoteLevel}
            "${prefix} a start writes its pid to ${runDir}/service.pid, not to "
            "${pidPath}: the pid path names the run directory only")
  endif()
  if(user STREQUAL "root")
    message(${svcstartNoteLevel}
            "${prefix} the service user is root: a start hands nothing to anyone, and "
            "its directories, its files and its process stay root's")
  endif()
endfunction()
