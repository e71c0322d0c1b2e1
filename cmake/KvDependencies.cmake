# Every dependency is a Debian package (scripts/install-deps), found here once for the whole tree.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KV_LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(KV_ZSTD REQUIRED IMPORTED_TARGET libzstd)
# libzip through pkg-config: its CMake config wants the zip tools installed.
pkg_check_modules(KV_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(KV_YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(KV_QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# The window: GTK 3 and WebKitGTK 4.1.
pkg_check_modules(KV_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

# The shared fakes in testing/ serve the tests and the benchmarks only.
set(KV_BUILD_TESTING_LIBS OFF)
if(KV_BUILD_TESTS OR KV_BUILD_BENCH)
  set(KV_BUILD_TESTING_LIBS ON)
  # Debian builds cpp-httplib as a shared library with OpenSSL, zlib and Brotli support; its pkg-config
  # flags carry the matching CPPHTTPLIB_* definitions, which every user of the header must see.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(KV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
