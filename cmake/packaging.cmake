# Installation extras and the Debian package.
#
# `cmake --install` puts svcstart in sbin/ (entry/CMakeLists.txt) and, from
# here, the manual page at share/man/man8/svcstart.8.gz. The package built by
# `cpack -G DEB` installs under /usr and adds, through the component
# "debian" that a plain `cmake --install` leaves out, the machine-readable
# copyright file and the Debian changelog in /usr/share/doc/svcstart.
# scripts/package-check builds the package and checks it.

find_program(SVCSTART_GZIP gzip REQUIRED)
mark_as_advanced(SVCSTART_GZIP)

set(svcstartPackagingDir "${PROJECT_SOURCE_DIR}/packaging")
set(svcstartCompressedDir "${PROJECT_BINARY_DIR}/compressed")

# svcstart_gzip_at_build(SOURCE NAME): SOURCE compressed as gzip -9n (best
# compression, no name and no time stamp in the header, so the bytes depend
# on the contents alone) into ${svcstartCompressedDir}/NAME.gz when built.
function(svcstart_gzip_at_build source name)
  set(copy "${svcstartCompressedDir}/${name}")
  cmake_path(GET copy PARENT_PATH copyDir)
  add_custom_command(
    OUTPUT "${copy}.gz"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${copyDir}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${copy}"
    COMMAND "${SVCSTART_GZIP}" -9nf -- "${copy}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}"
    VERBATIM)
endfunction()

svcstart_gzip_at_build("${svcstartManPage8}" svcstart.8)
svcstart_gzip_at_build("${svcstartPackagingDir}/changelog" debian/changelog)
add_custom_target(svcstart_compressed_docs ALL
  DEPENDS "${svcstartCompressedDir}/svcstart.8.gz"
          "${svcstartCompressedDir}/debian/changelog.gz")

# A native package (its version has no Debian revision) keeps its changelog
# as changelog.gz. Its newest entry must name the project's version.
file(STRINGS "${svcstartPackagingDir}/changelog" svcstartChangelogTop LIMIT_COUNT 1)
if(NOT svcstartChangelogTop MATCHES "^svcstart \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog: the newest entry is not for version "
                  "${PROJECT_VERSION}: \"${svcstartChangelogTop}\"")
endif()

# Directories made while installing: 0755 less the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# A stripped installation (cpack with CPACK_STRIP_FILES, `cmake --install
# --strip`) also loses the compiler's .comment section, as Debian's own
# packaging tools do; install rules run in the order they are declared, so
# this comes after svcstart's.
find_program(SVCSTART_OBJCOPY NAMES objcopy HINTS "${CMAKE_OBJCOPY}")
mark_as_advanced(SVCSTART_OBJCOPY)
if(SVCSTART_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      set(svcstartInstalled \"${CMAKE_INSTALL_SBINDIR}/$<TARGET_FILE_NAME:svcstart>\")
      if(NOT IS_ABSOLUTE \"\${svcstartInstalled}\")
        set(svcstartInstalled \"\${CMAKE_INSTALL_PREFIX}/\${svcstartInstalled}\")
      endif()
      execute_process(COMMAND \"${SVCSTART_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${svcstartInstalled}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()")
endif()

install(FILES "${svcstartCompressedDir}/svcstart.8.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${svcstartPackagingDir}/copyright"
              "${svcstartCompressedDir}/debian/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME}"
        COMPONENT debian EXCLUDE_FROM_ALL)

# The long description names the settings this build has compiled in; the
# run directory always gets service.pid.
cmake_path(GET SVCSTART_PID_PATH PARENT_PATH svcstartRunDir)
set(SVCSTART_PACKAGE_PID_FILE "${svcstartRunDir}/service.pid")
configure_file("${svcstartPackagingDir}/description.in"
               "${PROJECT_BINARY_DIR}/packaging/description" @ONLY)
file(READ "${PROJECT_BINARY_DIR}/packaging/description" svcstartLongDescription)

# Values reach CPackConfig.cmake as they are written here.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${PROJECT_NAME}")
set(CPACK_PACKAGE_VENDOR "The svcstart developers")
set(CPACK_PACKAGE_CONTACT "svcstart developers <svcstart@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "start a process in the background as a service")
set(CPACK_RESOURCE_FILE_LICENSE "${svcstartPackagingDir}/copyright")
# Installs under /usr, for the DEB generator alone.
set(CPACK_PROJECT_CONFIG_FILE "${svcstartPackagingDir}/cpack-options.cmake")
# The package and CPack's work files land in the build tree, from wherever
# cpack runs (`cpack --config build/CPackConfig.cmake` in the source tree).
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
# CMake makes directories subject to the umask even so: 0755 afterwards.
set(CPACK_PRE_BUILD_SCRIPTS "${svcstartPackagingDir}/directory-modes.cmake")
# Everything a plain installation gets, and the Debian files on top.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack puts the summary above this text as the package's first line.
# (Given as a file, the text would come out XML-escaped.)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${svcstartLongDescription}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the binary links (dpkg-shlibdeps, in dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build[^/]*/" "/out/")

include(CPack)
