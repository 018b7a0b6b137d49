# Every build option of the project, in one place (only the two test
# settings OVRA_TEST_TIMEOUT_SECONDS and OVRA_SOAK_TEST_SECONDS live beside the
# tests, in tests/ and soak/).
#
# As the top-level project everything is built and warnings are errors. Under
# add_subdirectory (another project is top-level) only the library is built
# by default and warnings stay warnings, so that a host's newer compiler does
# not break its build; each option can still be set either way.
if(CMAKE_SOURCE_DIR STREQUAL PROJECT_SOURCE_DIR)
  set(OVRA_TOP_LEVEL ON)
else()
  set(OVRA_TOP_LEVEL OFF)
endif()

option(OVRA_BUILD_TESTS "Build the test suite, the soak and the fuzz corpus replays (needs the demo and the tools)" ${OVRA_TOP_LEVEL})
option(OVRA_BUILD_DEMO "Build ovra_demo (demo/)" ${OVRA_TOP_LEVEL})
option(OVRA_BUILD_TOOLS "Build ovra_sample_server (tools/)" ${OVRA_TOP_LEVEL})
if(CMAKE_CROSSCOMPILING OR NOT OVRA_TOP_LEVEL)
  option(OVRA_BUILD_BENCH "Build the benchmark program (bench/)" OFF)
else()
  option(OVRA_BUILD_BENCH "Build the benchmark program (bench/)" ON)
endif()
option(OVRA_BUILD_BATCH_RELAY "Build ovra_batch_relay, the batched read and message relay that the Python and .NET packages bundle (bindings/native)" ${OVRA_TOP_LEVEL})
option(OVRA_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ${OVRA_TOP_LEVEL})
option(OVRA_BUILD_STATIC_PACKAGE "Install the static library as ovra::tcp_client instead of the shared one" OFF)
# The manual pages and the HTML reference (docs/reference/), made by pandoc.
# AUTO builds them when pandoc is found; ON requires it (the release and test
# trees); OFF never builds them.
if(OVRA_TOP_LEVEL)
  set(OVRA_BUILD_DOCS AUTO CACHE STRING "Build the manual pages and the HTML reference: AUTO (when pandoc is found), ON or OFF")
else()
  set(OVRA_BUILD_DOCS OFF CACHE STRING "Build the manual pages and the HTML reference: AUTO (when pandoc is found), ON or OFF")
endif()
set_property(CACHE OVRA_BUILD_DOCS PROPERTY STRINGS AUTO ON OFF)
# Any CMake truth value counts as ON or OFF.
if(NOT OVRA_BUILD_DOCS STREQUAL "AUTO")
  if(OVRA_BUILD_DOCS)
    set(OVRA_BUILD_DOCS ON)
  else()
    set(OVRA_BUILD_DOCS OFF)
  endif()
endif()
# libstdc++ and libgcc linked into every library and program (Linux): the
# release's glibc 2.31 build (scripts/release.sh), whose binaries then run
# beside whatever libstdc++ a system has, older or newer. The libraries'
# version scripts and --exclude-libs keep the runtime's symbols inside.
option(OVRA_STATIC_CXX_RUNTIME "Link libstdc++ and libgcc statically into the libraries and programs (Linux)" OFF)
if(OVRA_STATIC_CXX_RUNTIME AND NOT WIN32)
  add_link_options(-static-libstdc++ -static-libgcc)
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,--exclude-libs,ALL")
endif()
set(OVRA_SANITIZE "" CACHE STRING "Sanitizers for the Linux build: empty, address (with undefined) or thread")
set(OVRA_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources (Debian's googletest package)")

if(OVRA_BUILD_TESTS AND NOT EXISTS "${OVRA_GTEST_SOURCE_DIR}/CMakeLists.txt")
  # One unwrapped line that says what to do; the error after it only stops.
  message(NOTICE "ovra_tcp_client: no GoogleTest sources in ${OVRA_GTEST_SOURCE_DIR}: install Debian's package googletest (apt-get install googletest), or configure with -DOVRA_BUILD_TESTS=OFF")
  message(FATAL_ERROR "GoogleTest sources missing (see the line above)")
endif()

if(OVRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(OVRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT OVRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "OVRA_SANITIZE must be empty, address or thread")
endif()
