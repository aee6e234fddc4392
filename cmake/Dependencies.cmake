# Third-party packages, all from Debian 12 (scripts/packages.txt installs them); the board's
# (HW_STATIC) from the board root's sysroot, static archives only (scripts/setup-board).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
if(HW_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(HW_LEAN AND NOT HW_STATIC)
  # OpenSSL opened on first use (cmake/Lean.cmake points these at src/lazy/ssl): declared
  # before the search, which then leaves them alone and gives only the headers.
  add_library(OpenSSL::Crypto INTERFACE IMPORTED)
  add_library(OpenSSL::SSL INTERFACE IMPORTED)
endif()
if(HW_LEAN OR HW_STATIC)
  # fmt compiled into the programs once (below), not linked as Debian's shared library:
  # declared before the search, likewise.
  add_library(fmt::fmt INTERFACE IMPORTED)
  add_library(fmt::fmt-header-only INTERFACE IMPORTED)
endif()
if(HW_STATIC)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
if(HW_STATIC)
  # The board root has fmt's headers only.
  find_path(HW_FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)
else()
  find_package(fmt REQUIRED)
endif()
find_package(nlohmann_json REQUIRED)
find_package(absl REQUIRED)

pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
if(HW_STATIC)
  # The board root holds gRPC's unsecure libraries alone: nothing of ours uses its TLS
  # credentials (every channel and server is a plain local one).
  pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++_unsecure)
else()
  pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
endif()
find_library(GRPCPP_REFLECTION_LIBRARY grpc++_reflection REQUIRED)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
find_library(NATS_LIBRARY nats REQUIRED)

find_program(PROTOC protoc REQUIRED)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
if(HW_STATIC)
  # Boost.System is header-only since 1.69 and the board root has Boost's headers alone:
  # Boost::system stands for them.
  find_package(Boost 1.74 REQUIRED)
  if(NOT TARGET Boost::system)
    add_library(Boost::system INTERFACE IMPORTED)
    set_property(TARGET Boost::system PROPERTY INTERFACE_LINK_LIBRARIES Boost::headers)
  endif()
else()
  find_package(Boost 1.74 REQUIRED COMPONENTS system)
endif()

if(HW_STATIC)
  # Every pkg-config module by its static link line (`pkg-config --static`: what its archive
  # calls, in order, some of it as archives by path); -static takes each library's archive.
  # The C library and libgcc that a module names come last from the compiler itself.
  foreach(prefix PROTOBUF GRPCPP CJSON LIBCRYPT LIBCURL)
    set(line ${${prefix}_STATIC_LDFLAGS})
    list(REMOVE_ITEM line -lc -lgcc)
    set_target_properties(PkgConfig::${prefix} PROPERTIES INTERFACE_LINK_LIBRARIES "${line}")
  endforeach()
  # gRPC's modules omit what its core archive still calls: upb, zlib, and c-ares with address
  # sorting for its DNS resolver (the lean build re-points the target, cmake/Lean.cmake).
  foreach(name upb address_sorting cares z)
    find_library(HW_GRPC_${name}_ARCHIVE lib${name}.a REQUIRED)
    set_property(TARGET PkgConfig::GRPCPP APPEND PROPERTY
                 INTERFACE_LINK_LIBRARIES ${HW_GRPC_${name}_ARCHIVE})
  endforeach()
  # libnats (found by name, as in every build) with what its archive calls: OpenSSL and
  # threads (no streaming, so no protobuf-c).
  set(NATS_LIBRARY ${NATS_LIBRARY} OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
endif()

if(HW_LEAN)
  include(cmake/Lean.cmake)
endif()

if(HW_LEAN OR HW_STATIC)
  # fmt compiled in (cmake/lean/fmt_impl.cc, once: with FMT_HEADER_ONLY every file that
  # includes fmt compiled its implementation again) and toml++ from its headers: no shared
  # C++ library is left, so the lean programs can link libstdc++ statically (hw_program).
  add_library(fmt_impl STATIC ${CMAKE_SOURCE_DIR}/cmake/lean/fmt_impl.cc)
  set_property(TARGET fmt::fmt PROPERTY INTERFACE_LINK_LIBRARIES fmt_impl)
  set_property(TARGET fmt::fmt-header-only PROPERTY INTERFACE_LINK_LIBRARIES fmt_impl)
  set_target_properties(PkgConfig::TOMLPP PROPERTIES INTERFACE_COMPILE_OPTIONS ""
                        INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1"
                        INTERFACE_LINK_LIBRARIES "")
endif()
