# Windows x86-64 from Debian 12: g++-mingw-w64-x86-64-posix (GCC 12, POSIX thread
# model, so <thread>, <mutex> and std::jthread work). The libraries come from
# scripts/build-win-deps.sh, static, in one prefix named by VELKARIS_WIN_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELKARIS_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELKARIS_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELKARIS_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VELKARIS_MINGW}-windres)

if(NOT DEFINED VELKARIS_WIN_PREFIX)
  set(VELKARIS_WIN_PREFIX "$ENV{VELKARIS_WIN_PREFIX}")
endif()
if(NOT VELKARIS_WIN_PREFIX)
  message(FATAL_ERROR "VELKARIS_WIN_PREFIX must name the prefix scripts/build-win-deps.sh filled")
endif()
# try_compile projects read the toolchain again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELKARIS_WIN_PREFIX)

# Headers and libraries only from the mingw sysroot and the prefix: a host
# header (/usr/include) in a Windows build compiles and then misbehaves.
set(CMAKE_FIND_ROOT_PATH /usr/${VELKARIS_MINGW} ${VELKARIS_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${VELKARIS_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Every program is one .exe with the C++ runtime inside; without -static it needs
# libstdc++-6.dll and libwinpthread-1.dll beside it, and exits with code 53 and
# no message where they are missing. Flags added from outside go after these.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# GCC 12 with C++23 at -O0 defines std::type_info::operator== both inline and in
# libstdc++.a, and the link fails; -Og links and still debugs well.
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")

# ctest runs the test programs (and lists their cases) through Wine, by way of a
# wrapper that refuses to run outside a private network namespace and gives a
# lone run its own Wine prefix.
find_program(VELKARIS_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(VELKARIS_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
endif()
