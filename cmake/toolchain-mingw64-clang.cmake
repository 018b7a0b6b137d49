# Cross-build for 64-bit Windows with clang and lld, against the same
# MinGW-w64 headers, CRT and posix-thread libstdc++ that the GCC build uses
# (cmake/toolchain-mingw64.cmake). Only the compiler and the LLVM binutils
# differ, so the two builds keep the sources free of one compiler's dialect.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OVRA_MINGW_TRIPLE x86_64-w64-mingw32)
set(OVRA_MINGW_ROOT /usr/${OVRA_MINGW_TRIPLE})
# GCC's posix-thread runtime: libstdc++ and libgcc built for winpthreads.
set(OVRA_MINGW_GCC_DIR /usr/lib/gcc/${OVRA_MINGW_TRIPLE}/12-posix
    CACHE PATH "MinGW-w64 GCC directory holding the posix-thread libstdc++ headers and libraries")

# OVRA_LLVM_VERSION picks one of Debian's versioned LLVM installs (clang-16,
# lld 16, llvm-ar-16); empty means the default clang, lld and llvm-ar. The
# driver finds ld.lld on PATH (Debian's is lld 14's), so the linker is named
# with the same suffix: -fuse-ld=lld-16 runs ld.lld-16.
set(OVRA_LLVM_VERSION "" CACHE STRING "LLVM version of clang, lld and llvm-ar (for example 16); empty for the default")
if(OVRA_LLVM_VERSION STREQUAL "")
  set(OVRA_LLVM_SUFFIX "")
else()
  set(OVRA_LLVM_SUFFIX "-${OVRA_LLVM_VERSION}")
endif()
set(CMAKE_C_COMPILER clang${OVRA_LLVM_SUFFIX})
set(CMAKE_CXX_COMPILER clang++${OVRA_LLVM_SUFFIX})
set(CMAKE_C_COMPILER_TARGET ${OVRA_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${OVRA_MINGW_TRIPLE})
# The sysroot keeps the host's /usr/include and /usr/lib out of every search.
set(CMAKE_SYSROOT ${OVRA_MINGW_ROOT})
# The archiver must know COFF objects; the host's ar does not index them.
find_program(CMAKE_AR NAMES llvm-ar${OVRA_LLVM_SUFFIX} llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib${OVRA_LLVM_SUFFIX} llvm-ranlib llvm-ranlib-14 REQUIRED)
set(CMAKE_RC_COMPILER ${OVRA_MINGW_TRIPLE}-windres)

# The flags below are initial values: a CMAKE_CXX_FLAGS or
# CMAKE_*_LINKER_FLAGS given on the command line replaces them (and the build
# fails); add flags through the per-configuration variables instead.
#
# clang does not find a GCC directory named "12-posix" on its own: name the
# C++ headers (in place of clang's guesses, some relative to the working
# directory), and the directory of libstdc++, libgcc and libgcc_eh.
# libstdc++ was built by GCC, which keeps thread_local variables in emulated
# TLS (__emutls_v.*); clang must use the same scheme to reach them.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT "-femulated-tls")
foreach(dir include/c++ include/c++/${OVRA_MINGW_TRIPLE} include/c++/backward)
  string(APPEND CMAKE_CXX_FLAGS_INIT " -stdlib++-isystem ${OVRA_MINGW_GCC_DIR}/${dir}")
endforeach()
# GCC's posix-thread driver links winpthreads into every program; clang's
# does not, and libstdc++ needs it (lld takes archives in any order).
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld${OVRA_LLVM_SUFFIX} -L${OVRA_MINGW_GCC_DIR} -lpthread")
endforeach()

set(CMAKE_FIND_ROOT_PATH ${OVRA_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test executables run under Wine's 64-bit loader; the test command gives
# each run its own WINEPREFIX.
find_program(OVRA_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT OVRA_WINE64)
  find_program(OVRA_WINE64 NAMES wine64 wine)
endif()
if(OVRA_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OVRA_WINE64})
endif()
