# Third-party packages, all from Debian 12 (scripts/packages.txt installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
if(HW_LEAN)
  # OpenSSL opened on first use (cmake/Lean.cmake points these at src/lazyssl): declared
  # before the search, which then leaves them alone and gives only the headers.
  add_library(OpenSSL::Crypto INTERFACE IMPORTED)
  add_library(OpenSSL::SSL INTERFACE IMPORTED)
  # fmt compiled into the programs once (cmake/Lean.cmake points fmt::fmt at it), not
  # linked as Debian's shared library: declared before the search, likewise.
  add_library(fmt::fmt INTERFACE IMPORTED)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
endif()
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(absl REQUIRED)

pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
find_library(GRPCPP_REFLECTION_LIBRARY grpc++_reflection REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
find_library(NATS_LIBRARY nats REQUIRED)

find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)

if(HW_LEAN)
  include(cmake/Lean.cmake)
endif()
