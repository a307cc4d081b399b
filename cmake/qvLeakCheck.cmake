# qv_add_leak_check(TEST <name>... [PRELOAD] [STACKS <frames>])
#
# Makes ctest tests fail when their program loses memory: sets QV_LEAKS=fail in each test's
# environment, so that the program exits with status 23 when memory is lost at exit.
#   PRELOAD  the tests run programs that are not linked with qv (a tool, a program of another
#            project): their malloc is replaced through LD_PRELOAD with libqv_preload.so, put in
#            front of any LD_PRELOAD the test already has, and stacks are recorded (16 frames
#            unless STACKS says otherwise), since such a program has no call sites of its own.
#            Leave it out for a test whose program links qv (qv::qv, qv::new_delete,
#            qv::malloc_replace): that program reads QV_LEAKS itself, and a second allocator
#            preloaded in front of it would count every block twice.
#   STACKS   QV_STACKS for the tests: the frames of each block's call stack (0 = off).
# CMake cannot tell which target a test's command runs, so PRELOAD is said by the caller.
#
# A test judged by PASS_REGULAR_EXPRESSION ignores its program's exit status, so a leak alone does
# not fail it. For a test that has PASS_REGULAR_EXPRESSION when this is called, the report's text
# "qv: ... lost" is added as a FAIL_REGULAR_EXPRESSION; a test given PASS_REGULAR_EXPRESSION
# afterwards must add that itself.
#
# Shipped with the installed package (qvConfig includes this file) and included by qv's own
# build, so it works in-tree and installed alike.
include_guard(GLOBAL)

function(qv_add_leak_check)
  cmake_parse_arguments(PARSE_ARGV 0 arg "PRELOAD" "STACKS" "TEST")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qv_add_leak_check: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TEST)
    message(FATAL_ERROR "qv_add_leak_check: name the tests with TEST <name>...")
  endif()
  if(DEFINED arg_STACKS AND NOT arg_STACKS MATCHES "^[0-9]+$")
    message(FATAL_ERROR "qv_add_leak_check: STACKS takes a number of frames, not '${arg_STACKS}'")
  endif()

  set(environment "QV_LEAKS=fail")
  set(modification "")
  if(arg_PRELOAD)
    # The package's imported target, or qv's own in its build tree.
    if(TARGET qv::qv_preload)
      set(preload qv::qv_preload)
    elseif(TARGET qv_preload)
      set(preload qv_preload)
    else()
      message(FATAL_ERROR "qv_add_leak_check: no target of libqv_preload.so; call find_package(qv) first")
    endif()
    if(NOT DEFINED arg_STACKS)
      set(arg_STACKS 16)
    endif()
    set(modification "LD_PRELOAD=path_list_prepend:$<TARGET_FILE:${preload}>")
  endif()
  if(DEFINED arg_STACKS)
    list(APPEND environment "QV_STACKS=${arg_STACKS}")
  endif()

  foreach(test IN LISTS arg_TEST)
    if(NOT TEST "${test}")
      message(FATAL_ERROR "qv_add_leak_check: no test named '${test}' (add it before this call)")
    endif()
    # Appended, so that these settings win over earlier ones of the same name.
    set_property(TEST "${test}" APPEND PROPERTY ENVIRONMENT ${environment})
    if(modification)
      set_property(TEST "${test}" APPEND PROPERTY ENVIRONMENT_MODIFICATION "${modification}")
    endif()
    get_test_property("${test}" PASS_REGULAR_EXPRESSION pass)
    if(pass)
      set_property(TEST "${test}" APPEND PROPERTY FAIL_REGULAR_EXPRESSION "qv: .* lost")
    endif()
  endforeach()
endfunction()
