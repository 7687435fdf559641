# The start sequence as a library others link: one archive holding the
# objects of platform/ and service/, the public header
# include/svcstart/svcstart.h (made from svcstart.h.in), a CMake package (find_package(svcstart CONFIG)
# gives svcstart::svcstart), a pkg-config file and the manual page
# svcstart(3). All of it installs in the component Development, which a
# plain `cmake --install` includes; `cmake --install --component
# Development` installs it alone.
include(CMakePackageConfigHelpers)

add_library(svcstart_library STATIC $<TARGET_OBJECTS:platform> $<TARGET_OBJECTS:service>)
add_library(svcstart::svcstart ALIAS svcstart_library)
# The executable's target already has the name svcstart.
set_target_properties(svcstart_library PROPERTIES OUTPUT_NAME svcstart EXPORT_NAME svcstart)
target_include_directories(svcstart_library PUBLIC
  $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The header needs <expected>; g++ 12 defaults to an older standard.
target_compile_features(svcstart_library INTERFACE cxx_std_23)

set(svcstartPackageDir "${CMAKE_INSTALL_LIBDIR}/cmake/svcstart")
set(svcstartLibraryFiles "${PROJECT_BINARY_DIR}/library")

install(TARGETS svcstart_library EXPORT svcstartTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
install(FILES "${PROJECT_BINARY_DIR}/include/svcstart/svcstart.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/svcstart" COMPONENT Development)
install(EXPORT svcstartTargets NAMESPACE svcstart:: DESTINATION "${svcstartPackageDir}"
        COMPONENT Development)

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/library/svcstartConfig.cmake.in"
                              "${svcstartLibraryFiles}/svcstartConfig.cmake"
                              INSTALL_DESTINATION "${svcstartPackageDir}")
write_basic_package_version_file("${svcstartLibraryFiles}/svcstartConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${svcstartLibraryFiles}/svcstartConfig.cmake"
              "${svcstartLibraryFiles}/svcstartConfigVersion.cmake"
        DESTINATION "${svcstartPackageDir}" COMPONENT Development)

# The pkg-config file finds the prefix from where it lies, so that it holds
# wherever the package is installed (`cmake --install --prefix`, DESTDIR).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(SVCSTART_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH svcstartUp "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" svcstartUp "${svcstartUp}")
  set(SVCSTART_PC_PREFIX "\${pcfiledir}/${svcstartUp}")
endif()
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_LIBDIR BASE_DIRECTORY "\${prefix}"
           OUTPUT_VARIABLE SVCSTART_PC_LIBDIR)
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_INCLUDEDIR BASE_DIRECTORY "\${prefix}"
           OUTPUT_VARIABLE SVCSTART_PC_INCLUDEDIR)
configure_file("${PROJECT_SOURCE_DIR}/cmake/library/svcstart.pc.in"
               "${svcstartLibraryFiles}/svcstart.pc" @ONLY)
install(FILES "${svcstartLibraryFiles}/svcstart.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT Development)

svcstart_gzip_at_build("${PROJECT_SOURCE_DIR}/docs/svcstart.3" svcstart.3)
add_custom_target(svcstart_library_docs ALL DEPENDS "${svcstartCompressedDir}/svcstart.3.gz")
install(FILES "${svcstartCompressedDir}/svcstart.3.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man3" COMPONENT Development)
