# The flags of every target qv owns: warnings, recorded paths, sanitizers, and the section that
# tells qv's own code apart in a call stack. Included by the top-level CMakeLists.txt.

# One set of warnings for every target we own. Whether a warning fails the build is CMake's own
# CMAKE_COMPILE_WARNING_AS_ERROR, which the developers' presets and CI turn on and a plain
# configure leaves off (and `cmake --compile-no-warning-as-error` turns off again).
add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wcast-align -Wformat=2 $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)

# Recorded source paths read relative to qv's own directory, wherever the checkout lies and
# whether qv is built alone or as a part of another project.
add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
# The debug information names source files the same way, so that the frames of a recorded call
# stack read like the call sites the blocks record.
add_compile_options("-fdebug-prefix-map=${PROJECT_SOURCE_DIR}/=")

if(QV_SANITIZE STREQUAL "address-undefined")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(QV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(QV_SANITIZE STREQUAL "fuzzer")
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT QV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QV_SANITIZE: unknown value '${QV_SANITIZE}'")
endif()

# Recorded call stacks leave out the frames inside qv, found by address: every object of qv's own
# code has its code renamed to the section qv_text as it is compiled, and the linker bounds that
# section in whatever module the objects end up.
function(qv_own_code_section target)
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
    "sh;${PROJECT_SOURCE_DIR}/cmake/qv_own_code.sh;${CMAKE_OBJCOPY}")
endfunction()
