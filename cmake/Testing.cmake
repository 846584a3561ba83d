include(GoogleTest)

# share_test(NAME <name> LABEL unit|integration [PARALLEL] [TIMEOUT s] SOURCES ... LIBS ...)
# One GoogleTest executable, registered with CTest under the given label. Integration
# tests find their servers through SHARE_TEST_* variables that scripts/test exports.
function(share_test)
  cmake_parse_arguments(T "PARALLEL" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} share_testing GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_LABEL STREQUAL "integration")
    target_link_libraries(${T_NAME} PRIVATE share_testing_db)  # OpenTestPool()
  endif()
  # Integration tests share one MariaDB and one Redis; unless a test says it keeps to
  # its own keys (PARALLEL), they take turns.
  set(_lock "")
  if(T_LABEL STREQUAL "integration" AND NOT T_PARALLEL)
    set(_lock RESOURCE_LOCK share_servers)
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${_lock}
    DISCOVERY_TIMEOUT 60)
endfunction()
