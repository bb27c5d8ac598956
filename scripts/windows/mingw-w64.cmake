# Cross-building for 64-bit Windows with Debian's MinGW-w64 (the -posix
# compilers, whose libstdc++ has std::thread), statically, with Wine to run
# what the build runs (try_run, tests).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)

# Libraries and headers come from the folder the dependencies were built
# into (-DORNAVEL_WINDOWS_PREFIX=..., or the variable of that name in the
# environment), never from the machine's own.
if(NOT ORNAVEL_WINDOWS_PREFIX)
  set(ORNAVEL_WINDOWS_PREFIX "$ENV{ORNAVEL_WINDOWS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORNAVEL_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${ORNAVEL_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# pkg-config reads the .pc files of that folder alone.
set(ENV{PKG_CONFIG_LIBDIR} ${ORNAVEL_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
# Every library is linked statically, so each needs the libraries its own
# .pc file lists as private (libtiff's codecs) after it.
set(PKG_CONFIG_ARGN --static)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
