# GoogleTest for the cross build, compiled with the cross toolchain from the
# sources Debian ships in /usr/src/googletest (libgtest-dev / googletest).
# Gives the same targets as find_package(GTest): GTest::gtest,
# GTest::gtest_main, GTest::gmock and GTest::gmock_main.
set(ZV_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
if(NOT EXISTS ${ZV_GTEST_SRC}/googletest/src/gtest-all.cc)
  message(FATAL_ERROR "GoogleTest sources not found in ${ZV_GTEST_SRC} (install googletest)")
endif()

set(_gt ${ZV_GTEST_SRC}/googletest)
set(_gm ${ZV_GTEST_SRC}/googlemock)

function(_zv_gtest_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} SYSTEM PUBLIC ${_gt}/include ${_gm}/include)
  target_include_directories(${name} PRIVATE ${_gt} ${_gm})
  # Third-party code: its own warnings are not ours to fix.
  target_compile_options(${name} PRIVATE -w)
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

_zv_gtest_library(zv_gtest ${_gt}/src/gtest-all.cc)
_zv_gtest_library(zv_gtest_main ${_gt}/src/gtest_main.cc)
target_link_libraries(zv_gtest_main PUBLIC zv_gtest)
_zv_gtest_library(zv_gmock ${_gm}/src/gmock-all.cc)
target_link_libraries(zv_gmock PUBLIC zv_gtest)
_zv_gtest_library(zv_gmock_main ${_gm}/src/gmock_main.cc)
target_link_libraries(zv_gmock_main PUBLIC zv_gmock)

add_library(GTest::gtest ALIAS zv_gtest)
add_library(GTest::gtest_main ALIAS zv_gtest_main)
add_library(GTest::gmock ALIAS zv_gmock)
add_library(GTest::gmock_main ALIAS zv_gmock_main)
# Older spellings some CMake code still uses.
add_library(GTest::GTest ALIAS zv_gtest)
add_library(GTest::Main ALIAS zv_gtest_main)

# Test discovery runs each test program under Wine, which is slow to start:
# list the tests when they are run rather than at build time, with room for
# a cold Wine prefix.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
