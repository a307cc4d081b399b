# The installed package: headers under include/qv/ (the allocator hooks under include/qv/hooks/),
# libqv.a or libqv.so, the replacement operators' object, the preload and the malloc
# replacement, a CMake package giving qv::qv, qv::new_delete, qv::preload (also as
# qv::qv_preload), qv::malloc_replace and qv_track_allocations, and pkg-config files for both
# libraries. Included by the top-level CMakeLists.txt once the targets exist.
set(QV_PUBLIC_HEADERS
  src/qv_lock_guard.h src/qv_memory.h src/qv_memory_dump.h src/qv_memory_debug.h src/qv_list.h
  src/qv_memory.hpp src/qv_list.hpp src/qv_redirect.h)
# Every allocator hook: a new one is its header in src/hooks/ alone (see tools/hooks).
file(GLOB QV_HOOK_HEADERS RELATIVE "${PROJECT_SOURCE_DIR}" CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/src/hooks/*.h")

install(TARGETS qv qv_preload qv_malloc_replace EXPORT qvTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${QV_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qv)
install(FILES ${QV_HOOK_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qv/hooks)
install(EXPORT qvTargets NAMESPACE qv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv)
configure_package_config_file(cmake/qvConfig.cmake.in "${PROJECT_BINARY_DIR}/qvConfig.cmake"
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/qvConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/qvConfig.cmake" "${PROJECT_BINARY_DIR}/qvConfigVersion.cmake"
  cmake/qvTrackAllocations.cmake cmake/qvLeakCheck.cmake DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv)
file(RELATIVE_PATH QV_PC_PREFIX_FROM_PCFILEDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig"
  "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/$" "" QV_PC_PREFIX_FROM_PCFILEDIR "${QV_PC_PREFIX_FROM_PCFILEDIR}")
configure_file(cmake/qv.pc.in "${PROJECT_BINARY_DIR}/qv.pc" @ONLY)
configure_file(cmake/qv-new-delete.pc.in "${PROJECT_BINARY_DIR}/qv-new-delete.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/qv.pc" "${PROJECT_BINARY_DIR}/qv-new-delete.pc"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# The replaced operators' object, once, under a name that does not depend on the build
# configuration: pkg-config users link it by that name, and the CMake package's qv::new_delete
# names the same file (qvConfig.cmake).
install(FILES $<TARGET_OBJECTS:qv_new_delete> DESTINATION ${CMAKE_INSTALL_LIBDIR}/qv
  RENAME qv_new_delete.o)
