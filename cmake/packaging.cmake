# Installation extras.
#
# `cmake --install` puts svcstart in sbin/ (entry/CMakeLists.txt) and, from
# here, the manual page at share/man/man8/svcstart.8.gz. The Debian packages
# are built from debian/ (dpkg-buildpackage), which installs through these
# same rules; scripts/package-check builds and checks them.

find_program(SVCSTART_GZIP gzip REQUIRED)
mark_as_advanced(SVCSTART_GZIP)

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
svcstart_gzip_at_build("${svcstartManPageSvcrun}" svcrun.8)
add_custom_target(svcstart_compressed_docs ALL DEPENDS "${svcstartCompressedDir}/svcstart.8.gz"
                                                       "${svcstartCompressedDir}/svcrun.8.gz")

# The Debian packages take their version from debian/changelog, whose newest
# entry must name the project's.
file(STRINGS "${PROJECT_SOURCE_DIR}/debian/changelog" svcstartChangelogTop LIMIT_COUNT 1)
if(NOT svcstartChangelogTop MATCHES "^svcstart \\(${PROJECT_VERSION}\\) ")
  message(WARNING "debian/changelog: the newest entry is not for version "
                  "${PROJECT_VERSION}: \"${svcstartChangelogTop}\"")
endif()

# Directories made while installing: 0755 less the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# A stripped installation (`cmake --install --strip`) also loses the
# compiler's .comment section, as Debian's own packaging tools do; install
# rules run in the order they are declared, so this comes after those of
# svcstart and svcrun.
find_program(SVCSTART_OBJCOPY NAMES objcopy HINTS "${CMAKE_OBJCOPY}")
mark_as_advanced(SVCSTART_OBJCOPY)
if(SVCSTART_OBJCOPY)
  foreach(program svcstart svcrun)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        set(svcstartInstalled \"${CMAKE_INSTALL_SBINDIR}/$<TARGET_FILE_NAME:${program}>\")
        if(NOT IS_ABSOLUTE \"\${svcstartInstalled}\")
          set(svcstartInstalled \"\${CMAKE_INSTALL_PREFIX}/\${svcstartInstalled}\")
        endif()
        execute_process(COMMAND \"${SVCSTART_OBJCOPY}\" --remove-section=.comment
                                \"\$ENV{DESTDIR}\${svcstartInstalled}\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endforeach()
endif()

install(FILES "${svcstartCompressedDir}/svcstart.8.gz" "${svcstartCompressedDir}/svcrun.8.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
