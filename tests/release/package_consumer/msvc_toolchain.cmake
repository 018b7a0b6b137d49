# An MSVC-style toolchain without MSVC: clang for x86_64-pc-windows-msvc and
# lld-link, with no C runtime and no Windows SDK (the host needs neither), so
# CMake's check programs, which would need both, are not linked.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
find_program(CMAKE_C_COMPILER NAMES clang clang-14 REQUIRED)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_C_COMPILER_WORKS ON)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT "-ffreestanding -fno-builtin -fno-stack-protector")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib")
# Not the SDK's default libraries (kernel32.lib user32.lib ...): the host
# names its one import library of kernel32.dll itself.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "Libraries linked into every C program")
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
