# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX thread model, needed for
# std::thread and std::mutex).
#
# ZELKOR_MINGW_PREFIX names the directory that holds the Windows builds of the dependencies
# (include/, lib/, lib/pkgconfig/, lib/cmake/); scripts/build-windows sets it. Only that
# directory and the compiler's own sysroot are searched, so no Linux header or library leaks in.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZELKOR_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELKOR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELKOR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELKOR_MINGW_TRIPLET}-windres)

if(NOT ZELKOR_MINGW_PREFIX AND DEFINED ENV{ZELKOR_MINGW_PREFIX})
  set(ZELKOR_MINGW_PREFIX "$ENV{ZELKOR_MINGW_PREFIX}")
endif()
# try_compile projects read this file again; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELKOR_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${ZELKOR_MINGW_TRIPLET})
if(ZELKOR_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${ZELKOR_MINGW_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${ZELKOR_MINGW_PREFIX}")
  # pkg-config reads only the Windows .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} "${ZELKOR_MINGW_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
