# Adds the memo benchmark to a Windows build of the project, which leaves
# bench/ out: bench/memo/run.sh hands this file to CMake as the project's
# include (CMAKE_PROJECT_zyvarn_INCLUDE), and the benchmark's targets are
# read once the top-level directory, and so every library they link, is done.
# A deferred call expands its arguments when it runs, where this file's
# folder is no longer the current one: the path is written into it now.
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL include \"${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt\")")
