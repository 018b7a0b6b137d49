# Hardening of every binary the project builds (OVRA_HARDENING, on by default).
#
# Linux: Debian's hardening flags, as dpkg-buildflags gives them with
# hardening=+all: -fstack-protector-strong, -Wformat -Werror=format-security
# (an error where OVRA_WARNINGS_AS_ERRORS is on),
# -D_FORTIFY_SOURCE=2 where the build optimises (glibc's checked functions need
# it and warn otherwise), -Wl,-z,relro and -Wl,-z,now, and position-independent
# programs. The sanitizer trees leave _FORTIFY_SOURCE out: its checked
# variants of memcpy and the like bypass the sanitizers' interceptors.
# Windows (MinGW-w64 GCC): the stack protector alone; -static (CMakeLists.txt)
# links GCC's libssp into the DLL, which then still needs no DLL beyond the
# system's. ASLR, high-entropy addresses and NX are GNU ld's defaults there.
option(OVRA_HARDENING "Build with the stack protector, _FORTIFY_SOURCE, full RELRO and PIE" ON)

if(OVRA_HARDENING)
  if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$")
    # format-security is an error only where warnings are (not in a
    # subproject, whose host's newer compiler may warn of more).
    add_compile_options(-fstack-protector-strong -Wformat -Wformat-security)
    if(OVRA_WARNINGS_AS_ERRORS)
      add_compile_options(-Werror=format-security)
    endif()
    if(OVRA_SANITIZE STREQUAL "")
      # -U first: a compiler that defines its own level would warn of a
      # redefinition.
      add_compile_options("$<$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    endif()
    add_link_options(-Wl,-z,relro -Wl,-z,now)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  elseif(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fstack-protector-strong)
    add_link_options(-fstack-protector-strong)
  endif()
endif()
