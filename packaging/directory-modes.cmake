# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged files before they are
# packaged: every directory gets mode 0755 whatever the umask cpack ran
# under, since directories made while installing are created subject to it.
# The files keep the modes their install rules gave them.
if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  message(FATAL_ERROR "directory-modes.cmake: no staging directory "
                      "\"${CPACK_TEMPORARY_INSTALL_DIRECTORY}\"")
endif()
file(CHMOD_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
