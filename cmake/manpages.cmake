# The manual pages, generated at configure time from docs/*.in with this
# build's settings, so that an installed page names the user and the paths
# that this build's svcstart uses.
#
# svcstartManPage8 is the generated svcstart(8), which cmake/packaging.cmake
# compresses and installs.

# svcstart_roff_text(OUT VALUE): VALUE as roff text, with a backslash and a
# hyphen kept as the characters they are (a bare "-" may be set as a hyphen,
# which a reader's copy of a path or name would not match).
function(svcstart_roff_text out value)
  string(REPLACE "\\" "\\e" value "${value}")
  string(REPLACE "-" "\\-" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# svcstart_configure_man_page(SOURCE OUTPUT): SOURCE with @VARIABLE@ replaced,
# as roff text, by the settings of this build: the service user
# SVCSTART_USER, the run directory SVCSTART_RUN_DIR, its pid file
# SVCSTART_PID_FILE (always service.pid), the log SVCSTART_LOG_PATH, the log
# directory SVCSTART_LOG_DIR, the launcher's directory SVCSTART_SBIN_DIR and
# the project's version PROJECT_VERSION.
function(svcstart_configure_man_page source output)
  cmake_path(GET SVCSTART_PID_PATH PARENT_PATH runDir)
  cmake_path(GET SVCSTART_LOG_PATH PARENT_PATH logDir)
  # Local variables of these names stand for the cache variables here.
  svcstart_roff_text(SVCSTART_USER "${SVCSTART_USER}")
  svcstart_roff_text(SVCSTART_LOG_PATH "${SVCSTART_LOG_PATH}")
  svcstart_roff_text(SVCSTART_RUN_DIR "${runDir}")
  svcstart_roff_text(SVCSTART_PID_FILE "${runDir}/service.pid")
  svcstart_roff_text(SVCSTART_LOG_DIR "${logDir}")
  svcstart_roff_text(SVCSTART_SBIN_DIR "${CMAKE_INSTALL_FULL_SBINDIR}")
  svcstart_roff_text(PROJECT_VERSION "${PROJECT_VERSION}")
  configure_file("${source}" "${output}" @ONLY)
endfunction()

set(svcstartManPage8 "${PROJECT_BINARY_DIR}/docs/svcstart.8")
svcstart_configure_man_page("${PROJECT_SOURCE_DIR}/docs/svcstart.8.in" "${svcstartManPage8}")

# svcrun(8) names the directory svcrun is installed in.
set(svcstartManPageSvcrun "${PROJECT_BINARY_DIR}/docs/svcrun.8")
svcstart_configure_man_page("${PROJECT_SOURCE_DIR}/docs/svcrun.8.in" "${svcstartManPageSvcrun}")
