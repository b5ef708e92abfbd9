# Cross-compiling the Windows programs with Debian's MinGW-w64 (POSIX thread model, needed for
# std::thread and std::mutex), statically linked so a program needs no DLL of the tool chain.
# Tests run under Wine through the emulator script beside this file.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZT_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
# The programs a user installs carry no debug information: a Release or MinSizeRel build strips
# them at link time (the RelWithDebInfo build of the tests keeps it).
foreach(_zt_config RELEASE MINSIZEREL)
  set(CMAKE_EXE_LINKER_FLAGS_${_zt_config}_INIT "-s")
  set(CMAKE_SHARED_LINKER_FLAGS_${_zt_config}_INIT "-s")
  set(CMAKE_MODULE_LINKER_FLAGS_${_zt_config}_INIT "-s")
endforeach()
