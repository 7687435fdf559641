# The start sequence as a library others link: one archive holding the
# objects of platform/ and service/, with the public header
# include/svcstart/svcstart.h.

add_library(svcstart_library STATIC $<TARGET_OBJECTS:platform> $<TARGET_OBJECTS:service>)
add_library(svcstart::svcstart ALIAS svcstart_library)
# The executable's target already has the name svcstart.
set_target_properties(svcstart_library PROPERTIES OUTPUT_NAME svcstart EXPORT_NAME svcstart)
target_include_directories(svcstart_library PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The header needs <expected>; g++ 12 defaults to an older standard.
target_compile_features(svcstart_library INTERFACE cxx_std_23)
