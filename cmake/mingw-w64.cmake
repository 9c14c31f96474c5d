# Cross-builds the Windows executable on Debian with mingw-w64 (POSIX threads, so std::thread and
# std::jthread work) against the static libraries that scripts/win-deps.sh builds.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAMVO_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TAMVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMVO_MINGW}-windres)

if(DEFINED ENV{TAMVO_WIN_DEPS})
  set(TAMVO_WIN_DEPS $ENV{TAMVO_WIN_DEPS} CACHE PATH "Prefix of the cross-built C libraries")
else()
  set(TAMVO_WIN_DEPS /var/cache/tamvo/win-deps CACHE PATH "Prefix of the cross-built C libraries")
endif()

set(CMAKE_FIND_ROOT_PATH ${TAMVO_WIN_DEPS} /usr/${TAMVO_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config reads only the cross prefix's files.
set(ENV{PKG_CONFIG_LIBDIR} ${TAMVO_WIN_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe: libgcc, libstdc++ and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test binaries and the program run under wine (wine64 lives outside PATH on Debian).
find_program(TAMVO_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TAMVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAMVO_WINE})
endif()
