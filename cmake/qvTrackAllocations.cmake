# qv_track_allocations(<target> [RELATIVE_TO <dir>])
#
# Tracks the allocations of a target's C sources without editing them: force-includes
# qv_redirect.h into each C source (C++ sources are left alone), records paths relative to <dir>
# (default: the target's source directory) through -fmacro-prefix-map, names the files in the
# debug information the same way (-fdebug-prefix-map), so that the frames of a call stack read
# like the sites the blocks record, and links qv::qv. The header's comment says what a redirect
# cannot do. Shipped with the installed package (qvConfig
# includes this file) and included by qv's own build, so it works in-tree and installed alike.
include_guard(GLOBAL)

function(qv_track_allocations target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "RELATIVE_TO" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qv_track_allocations: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "qv_track_allocations: no target named '${target}'")
  endif()
  if(NOT TARGET qv::qv)
    message(FATAL_ERROR "qv_track_allocations: qv::qv is not defined; call find_package(qv) first")
  endif()
  # The header's path travels with the qv target: the source tree's in qv's own build, the
  # installed one in the package.
  get_target_property(header qv::qv QV_REDIRECT_HEADER)
  if(NOT header)
    message(FATAL_ERROR "qv_track_allocations: the qv target does not name its redirect header")
  endif()

  if(DEFINED arg_RELATIVE_TO)
    cmake_path(ABSOLUTE_PATH arg_RELATIVE_TO BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
               NORMALIZE OUTPUT_VARIABLE root)
  else()
    get_target_property(root ${target} SOURCE_DIR)
  endif()
  string(REGEX REPLACE "/+$" "" root "${root}")

  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:C>:SHELL:-include \"${header}\">"
    "$<$<COMPILE_LANGUAGE:C>:-fmacro-prefix-map=${root}/=>"
    "$<$<COMPILE_LANGUAGE:C>:-fdebug-prefix-map=${root}/=>")

  # Linked through the properties rather than target_link_libraries, so that this works whichever
  # signature the target's own calls use. A static library hands the link on to its users.
  set_property(TARGET ${target} APPEND PROPERTY LINK_LIBRARIES qv::qv)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:qv::qv>")
  endif()
endfunction()
