# Cross toolchain for the 64-bit Windows test build: the same sources as the
# 32-bit program, for machines whose kernel runs no 32-bit code, where only
# the 64-bit Wine can run the suites. mingw-w64 (x86_64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZV_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
