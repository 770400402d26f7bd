# What both Windows cross toolchains share; ZV_MINGW_PREFIX names the
# mingw-w64 target (i686-w64-mingw32, x86_64-w64-mingw32). The posix thread
# model makes std::thread and std::mutex available; the runtime is linked
# statically so terminal.exe and the test programs run alone.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ZV_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZV_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZV_MINGW_PREFIX}-windres)
set(CMAKE_AR ${ZV_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZV_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${ZV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# winpthread is linked statically too (-static), so no DLL beside the exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and the program run under Wine, through a wrapper that keeps them in
# the build's private prefix.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  get_filename_component(_zv_source_dir ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${_zv_source_dir}/scripts/win/wine-run.sh;--prefix=${CMAKE_BINARY_DIR}/wineprefix"
      CACHE STRING "Runs the Windows programs under Wine")
endif()
