# GoogleTest built from Debian's sources (package googletest) with the project's own compiler,
# for cross builds where the host's prebuilt libgtest cannot link. It provides the targets
# GTest::gtest and GTest::gtest_main, and makes find_package(GTest) find them.
set(googletest_source /usr/src/googletest CACHE PATH "GoogleTest sources to build")
if(NOT EXISTS ${googletest_source}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${googletest_source}: apt-get install googletest")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Its sources are not ours to hold to our warning flags.
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)
# Newer GoogleTest sources name their targets GTest:: themselves.
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()

# find_package(GTest) asks for a config package first; this one says the targets exist.
set(gtest_config_dir ${CMAKE_BINARY_DIR}/gtest-config)
file(WRITE ${gtest_config_dir}/GTestConfig.cmake
     "# GTest::gtest and GTest::gtest_main are built in this project (cmake/gtest.cmake).\n")
set(GTest_DIR ${gtest_config_dir} CACHE PATH "" FORCE)
