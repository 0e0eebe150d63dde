# The one version number: project(Renumero VERSION ...) in the top
# CMakeLists.txt. Everything that shows it includes renumero_version.h,
# made from it here, through the renumero_version target.
configure_file(${CMAKE_CURRENT_LIST_DIR}/renumero_version.h.in
               ${CMAKE_BINARY_DIR}/generated/renumero_version.h @ONLY)
add_library(renumero_version INTERFACE)
target_include_directories(renumero_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# renumero_version_resource(TARGET RC_FILE): on Windows, compiles RC_FILE
# (which includes version_info.rc, see there) into TARGET, so Windows shows
# the file's version, product and description. Nothing elsewhere.
function(renumero_version_resource target rc_file)
  if(NOT WIN32)
    return()
  endif()
  enable_language(RC)
  target_sources(${target} PRIVATE ${rc_file})
  # windres finds version_info.rc and renumero_version.h by the include path.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake ${CMAKE_BINARY_DIR}/generated)
  set_property(SOURCE ${rc_file} APPEND PROPERTY OBJECT_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/version_info.rc ${CMAKE_BINARY_DIR}/generated/renumero_version.h)
endfunction()
