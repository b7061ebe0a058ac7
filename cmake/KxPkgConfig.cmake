# Imported targets for pkg-config dependencies whose settings are the same on every
# configure. CMake's own IMPORTED_TARGET splits "-isystem DIR" differently on the first
# and later runs, which changes every compile command and rebuilds the whole tree; here
# the target is built from the full flag list, which does not change between runs.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)

function(kx_pkg_target name module)
  pkg_check_modules(${name} REQUIRED QUIET ${module})
  set(includes "")
  set(options "")
  set(take_next OFF)
  foreach(flag IN LISTS ${name}_CFLAGS)
    if(take_next)
      list(APPEND includes "${flag}")
      set(take_next OFF)
    elseif(flag STREQUAL "-isystem")
      set(take_next ON)
    elseif(flag MATCHES "^-I(.+)$")
      list(APPEND includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES includes)
  add_library(kx::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(kx::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${includes}"
    INTERFACE_COMPILE_OPTIONS "${options}"
    INTERFACE_LINK_LIBRARIES "${${name}_LINK_LIBRARIES}")
endfunction()
