# The lean build (HW_LEAN: the release and board presets). Every library Debian ships as an
# archive (gRPC, protobuf, abseil, re2, upb, SQLite, libxcrypt, zlib) is linked from it,
# trimmed of what the programs never use; fmt is compiled in once (cmake/lean/fmt_impl.cc);
# libstdc++ is linked in. OpenSSL, cJSON, libcurl and libnats are opened on first use
# (src/lazy*; linked in under HW_STATIC), so a start-up maps only libc and libm. OpenSSL is
# one shared copy for our code, libcurl and libnats, and its security fixes stay the
# distribution's; SQLite is the program's own copy. Figures: docs/sizes.md.
#
# Included after the packages are found: it re-points their imported targets.

add_compile_options(-ffunction-sections -fdata-sections)
# Only the libraries whose code is called end up as dependencies of a program.
add_link_options(-Wl,--as-needed -Wl,--gc-sections -Wl,-O1)
# Relative relocations packed (DT_RELR): the loader applies them in a few passes instead
# of one table entry each. MIPS has no such relocations (its position-independent code
# relocates through the GOT), and its linker ignores the option with a warning.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()
# Position-independent programs by default (placed at a random address; each start copies
# the pages of relocated pointers). HW_PIE=OFF: position-dependent, faster starts, the
# program's own code and data at fixed addresses (libraries, heap and stack stay random).
option(HW_PIE "Lean build: position-independent programs (address randomisation)" ON)
if(NOT HW_PIE)
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
endif()
# LTO: our archives hold GIMPLE, hence gcc-ar (set by the preset). 32 partitions, not
# GCC's 128: fewer functions called across partitions, so more are specialised or dropped.
# HW_LTO=OFF (preset `run`, the daemon of scripts/run): the same lean program, linked in seconds.
option(HW_LTO "Lean build: link-time optimisation" ON)
if(HW_LTO)
  add_compile_options(-flto=auto)
  add_link_options(-flto=3 --param=lto-partitions=32)
endif()

# The names of the libraries taken from their static archives.
set(HW_STATIC_LIBS "^(grpc|gpr|upb|address_sorting|protobuf|absl_|re2$|cares$|z$)")

# The static archive of library `name` (without "lib" and ".a") in `dirs` or the system
# directories, in `out`; empty when there is none.
function(hw_static_archive out name)
  unset(found)  # find_library skips the search when the variable is set
  find_library(found NAMES lib${name}.a HINTS ${ARGN} NO_CACHE)
  if(found)
    set(${out} ${found} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# hw_member_symbols(<out> <archive> <member> <dir> <nm option>...): what nm lists of one
# member of a static archive, extracted into <dir>; empty when the member or nm fails. The
# configure-time checks of the stubs below read the archives through it.
function(hw_member_symbols out archive member dir)
  set(text "")
  execute_process(COMMAND ${CMAKE_AR} x ${archive} ${member} WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE ar_status ERROR_QUIET)
  if(ar_status EQUAL 0)
    execute_process(COMMAND ${CMAKE_NM} ${ARGN} ${dir}/${member}
                    OUTPUT_VARIABLE text RESULT_VARIABLE nm_status ERROR_QUIET)
    if(NOT nm_status EQUAL 0)
      set(text "")
    endif()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Re-points PkgConfig::<prefix> at the static link line of its pkg-config modules, in the
# order `pkg-config --static` gives: the C++ libraries as archives, the others shared.
function(hw_link_statically prefix)
  pkg_check_modules(HW_STATIC_${prefix} REQUIRED QUIET ${ARGN})
  set(libs)
  foreach(name IN LISTS HW_STATIC_${prefix}_STATIC_LIBRARIES)
    set(entry ${name})
    if(name MATCHES "${HW_STATIC_LIBS}")
      hw_static_archive(archive ${name} ${HW_STATIC_${prefix}_STATIC_LIBRARY_DIRS})
      if(archive)
        set(entry ${archive})
      endif()
    endif()
    list(APPEND libs ${entry})
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES "${libs}")
endfunction()

# gRPC without its TLS stack and optional plugins (xDS, RLS, Google default credentials,
# file-watcher certificates): the program's channels and servers are plain local ones.
# Less code, fewer tables relocated and trace flags registered at start. Its pkg-config
# module omits what its archive still calls (upb, zlib; the c-ares resolver and address sorting while that
# resolver is kept, below): added here.
hw_link_statically(GRPCPP grpc++_unsecure)
get_target_property(grpc_libs PkgConfig::GRPCPP INTERFACE_LINK_LIBRARIES)
hw_static_archive(grpc_archive grpc_unsecure)
set(registry_dir ${CMAKE_BINARY_DIR}/grpc_registry)
file(MAKE_DIRECTORY ${registry_dir})

# Without the c-ares DNS resolver (cmake/lean/grpc_core_plugins.cc): only while its object
# in the archive defines exactly its registration and the set-up and tear-down that
# grpc_init and grpc_shutdown call (which that file defines as doing nothing), so that no
# other caller can pull the object, c-ares and address sorting in again.
set(ares_defined _Z27grpc_resolver_dns_ares_initv _Z31grpc_resolver_dns_ares_shutdownv
                 _ZN9grpc_core23RegisterAresDnsResolverEPNS_17CoreConfiguration7BuilderE)
hw_member_symbols(defined "${grpc_archive}" dns_resolver_ares.cc.o ${registry_dir} -g --defined-only)
string(REGEX MATCHALL "[0-9a-f]+ T [^\n]+" defined "${defined}")
list(TRANSFORM defined REPLACE "^[0-9a-f]+ T " "")
list(SORT defined)
# A check that fails is fatal in CI (CI=true): the programs would grow by what the stubs
# leave out, and only the board's flash budget in CI would notice, without saying why.
if("$ENV{CI}" STREQUAL "true")
  set(grpc_check_level FATAL_ERROR)
else()
  set(grpc_check_level WARNING)
endif()
set(grpc_without_ares OFF)
if(grpc_archive AND defined STREQUAL ares_defined)
  set(grpc_without_ares ON)
endif()
set(grpc_extra upb z)
if(NOT grpc_without_ares)
  set(grpc_extra address_sorting upb cares z)
endif()
foreach(name IN LISTS grpc_extra)
  hw_static_archive(archive ${name})
  if(archive)
    list(APPEND grpc_libs ${archive})
  endif()
endforeach()

# gRPC's core configuration without the plugins our channels and servers never use
# (cmake/lean/grpc_core_plugins.cc), linked in front of the archive: `-u` takes its object
# before the archive's own registry is looked for. Only while the archive's registry calls
# exactly the functions that file names; otherwise gRPC's own registry is kept.
set(grpc_build_symbol _ZN9grpc_core22BuildCoreConfigurationEPNS_17CoreConfiguration7BuilderE)
set(grpc_plugins_source ${CMAKE_SOURCE_DIR}/cmake/lean/grpc_core_plugins.cc)
set(grpc_plugin_symbol "_ZN[0-9A-Za-z_]+CoreConfiguration7BuilderE")
file(STRINGS ${grpc_plugins_source} named REGEX "${grpc_plugin_symbol}")
string(REGEX MATCHALL "${grpc_plugin_symbol}" named "${named}")
list(REMOVE_ITEM named ${grpc_build_symbol})
list(SORT named)
hw_member_symbols(undefined "${grpc_archive}" grpc_plugin_registry.cc.o ${registry_dir} -u)
string(REGEX MATCHALL "${grpc_plugin_symbol}" called "${undefined}")
list(SORT called)
if(grpc_archive AND called STREQUAL named)
  add_library(grpc_core_plugins STATIC ${grpc_plugins_source})
  if(grpc_without_ares)
    target_compile_definitions(grpc_core_plugins PRIVATE HW_GRPC_WITHOUT_ARES)
  endif()
  list(PREPEND grpc_libs grpc_core_plugins)
  set_property(TARGET PkgConfig::GRPCPP APPEND PROPERTY INTERFACE_LINK_OPTIONS
               -Wl,-u,${grpc_build_symbol})
  if(NOT grpc_without_ares)
    message(${grpc_check_level} "lean build: gRPC's c-ares resolver object (${grpc_archive}) "
                                "defines other functions than [${ares_defined}]: c-ares is linked")
  endif()
else()
  message(${grpc_check_level} "lean build: gRPC's plugin registry (${grpc_archive}) is not the one "
                              "cmake/lean/grpc_core_plugins.cc was written for; gRPC's own is linked")
  # gRPC's own registry registers the c-ares resolver.
  if(grpc_without_ares)
    foreach(name address_sorting cares)
      hw_static_archive(archive ${name})
      if(archive)
        list(APPEND grpc_libs ${archive})
      endif()
    endforeach()
  endif()
endif()
set_property(TARGET PkgConfig::GRPCPP PROPERTY INTERFACE_LINK_LIBRARIES "${grpc_libs}")
hw_link_statically(PROTOBUF protobuf)

hw_static_archive(reflection grpc++_reflection)
if(reflection)
  set(GRPCPP_REFLECTION_LIBRARY ${reflection})
endif()

# abseil's own imported targets (absl::time and what it pulls in) point at shared objects:
# point each at its archive instead.
get_property(imported DIRECTORY PROPERTY IMPORTED_TARGETS)
foreach(t IN LISTS imported)
  if(NOT t MATCHES "^absl::")
    continue()
  endif()
  get_target_property(type ${t} TYPE)
  if(NOT type STREQUAL "SHARED_LIBRARY")
    continue()
  endif()
  get_target_property(configs ${t} IMPORTED_CONFIGURATIONS)
  foreach(c IN LISTS configs)
    get_target_property(location ${t} IMPORTED_LOCATION_${c})
    get_filename_component(file ${location} NAME)
    string(REGEX REPLACE "^lib(.*)\\.so.*$" "\\1" name "${file}")
    hw_static_archive(archive ${name})
    if(archive)
      set_target_properties(${t} PROPERTIES IMPORTED_LOCATION_${c} ${archive}
                                            IMPORTED_SONAME_${c} "")
    endif()
  endforeach()
endforeach()

if(NOT HW_STATIC)
  # libcurl opened on first use (src/lazy/curl) instead of at start-up: the programs link our
  # forwarding entry points, and the loader maps libcurl and its stack only when an HTTP
  # client first runs.
  set_property(TARGET PkgConfig::LIBCURL PROPERTY INTERFACE_LINK_LIBRARIES lazycurl)

  # libnats likewise, for the cloud link (src/lazy/nats).
  set(NATS_LIBRARY lazynats)

  # OpenSSL likewise (src/lazy/ssl): declared as interface targets before the search
  # (cmake/Dependencies.cmake), so no archive or shared object of it is linked, and a call
  # without a forwarder is an undefined reference at link time.
  set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES lazyssl)
  set_property(TARGET OpenSSL::SSL PROPERTY INTERFACE_LINK_LIBRARIES lazyssl)

  # cJSON likewise (src/lazy/cjson; Debian has no archive of it): only the Z/IP library's
  # device database and node-information files use it.
  set_property(TARGET PkgConfig::CJSON PROPERTY INTERFACE_LINK_LIBRARIES lazycjson)
endif()
# A static program (HW_STATIC, the board) links all four from their archives
# (cmake/Dependencies.cmake); lazyssl_check and lazycjson_check are then the linked form.

# SQLite and libxcrypt from their archives, with what those archives call.
function(hw_use_archive target name)
  hw_static_archive(archive ${name})
  if(NOT archive)
    message(FATAL_ERROR "lean build: no archive lib${name}.a")
  endif()
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${archive})
  set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
endfunction()
hw_use_archive(SQLite::SQLite3 sqlite3 m ${CMAKE_DL_LIBS} Threads::Threads)

# SQLite without the extensions Debian's archive carries and the program never uses
# (cmake/lean/sqlite_builtins.cc): their entry points defined in front of the archive, while
# its main.o calls each of them and the archive defines each in the object that file names.
# The imported target then stands for our small archive first (taken whole by -u), the
# distribution's after it.
# The board root's SQLite (HW_STATIC) is built without those extensions, so there is
# nothing to stub and nothing to check.
if(HW_STATIC)
  message(STATUS "lean build: SQLite's archive is built without its extensions (board root)")
else()
  set(sqlite_builtins_source ${CMAKE_SOURCE_DIR}/cmake/lean/sqlite_builtins.cc)
  file(STRINGS ${sqlite_builtins_source} stubbed REGEX "^int sqlite3[A-Za-z0-9]+\\(.*// [a-z0-9_*]+\\.o")
  get_target_property(sqlite_archive SQLite::SQLite3 IMPORTED_LOCATION)
  set(sqlite_dir ${CMAKE_BINARY_DIR}/sqlite_archive)
  file(MAKE_DIRECTORY ${sqlite_dir})
  hw_member_symbols(main_calls ${sqlite_archive} main.o ${sqlite_dir} -u)
  execute_process(COMMAND ${CMAKE_NM} -A -g --defined-only ${sqlite_archive}
                  OUTPUT_VARIABLE archive_defines RESULT_VARIABLE nm2_status ERROR_QUIET)
  set(sqlite_builtins_ok FALSE)
  if(stubbed AND main_calls AND nm2_status EQUAL 0)
    set(sqlite_builtins_ok TRUE)
    foreach(line IN LISTS stubbed)
      string(REGEX MATCH "^int (sqlite3[A-Za-z0-9]+).*// ([a-z0-9_*]+\\.o)" _ "${line}")
      set(fn ${CMAKE_MATCH_1})
      set(object ${CMAKE_MATCH_2})
      string(REPLACE "*" "[a-z0-9_]*" member "${object}")
      string(REPLACE "." "\\." member "${member}")
      if(NOT main_calls MATCHES "U ${fn}\n" OR NOT archive_defines MATCHES ":${member}:[0-9a-f]+ T ${fn}\n")
        set(sqlite_builtins_ok FALSE)
        message(STATUS "lean build: SQLite's main.o does not call ${fn}, or no ${object} defines it")
      endif()
    endforeach()
  endif()
  if(sqlite_builtins_ok)
    add_library(sqlite_builtins STATIC ${sqlite_builtins_source})
    set_target_properties(sqlite_builtins PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${sqlite_dir})
    set_target_properties(SQLite::SQLite3 PROPERTIES
                          IMPORTED_LOCATION ${sqlite_dir}/${CMAKE_STATIC_LIBRARY_PREFIX}sqlite_builtins${CMAKE_STATIC_LIBRARY_SUFFIX})
    # The target itself for the build order; the distribution's archive and what it calls.
    set_property(TARGET SQLite::SQLite3 PROPERTY INTERFACE_LINK_LIBRARIES
                 sqlite_builtins ${sqlite_archive} m ${CMAKE_DL_LIBS} Threads::Threads)
    set_property(TARGET SQLite::SQLite3 PROPERTY INTERFACE_LINK_OPTIONS -Wl,-u,hw_sqlite_builtins)
  else()
    # As for gRPC's registry above: fatal in CI.
    message(${grpc_check_level} "lean build: SQLite's archive (${sqlite_archive}) is not the one "
                                "cmake/lean/sqlite_builtins.cc was written for; its extensions are linked")
  endif()
endif()
hw_static_archive(crypt_archive crypt)
set_property(TARGET PkgConfig::LIBCRYPT PROPERTY INTERFACE_LINK_LIBRARIES ${crypt_archive})

# libxcrypt with bcrypt alone (cmake/lean/crypt_methods.cc): the other methods' entry points
# defined in front of the archive, while the object that defines crypt_r calls exactly those
# and bcrypt's, and every object of the archive that defines a stubbed entry point defines
# nothing else (so nothing can pull it in again).
# The board root's libxcrypt (HW_STATIC) is built with the bcrypt methods alone: nothing to stub.
if(HW_STATIC)
  message(STATUS "lean build: libxcrypt's archive is built with the bcrypt methods alone (board root)")
else()
  set(crypt_methods_source ${CMAKE_SOURCE_DIR}/cmake/lean/crypt_methods.cc)
  file(STRINGS ${crypt_methods_source} stubbed REGEX "^HW_CRYPT_UNSUPPORTED\\([a-z0-9_]+\\)")
  list(TRANSFORM stubbed REPLACE "^HW_CRYPT_UNSUPPORTED\\(([a-z0-9_]+)\\).*$" "\\1")
  set(crypt_kept bcrypt bcrypt_a bcrypt_x bcrypt_y)
  execute_process(COMMAND ${CMAKE_NM} -A -g --defined-only ${crypt_archive}
                  OUTPUT_VARIABLE crypt_defines RESULT_VARIABLE nm_status ERROR_QUIET)
  string(REGEX MATCH "[^\n:]*:([^\n:]+):[0-9a-f]+ T crypt_r\n" _ "${crypt_defines}")
  set(crypt_member ${CMAKE_MATCH_1})
  set(crypt_dir ${CMAKE_BINARY_DIR}/crypt_archive)
  file(MAKE_DIRECTORY ${crypt_dir})
  set(crypt_methods_ok FALSE)
  if(stubbed AND nm_status EQUAL 0 AND crypt_member)
    hw_member_symbols(crypt_calls ${crypt_archive} ${crypt_member} ${crypt_dir} -u)
    string(REGEX MATCHALL "_crypt_crypt_[a-z0-9_]+_rn" called "${crypt_calls}")
    list(TRANSFORM called REPLACE "^_crypt_crypt_(.*)_rn$" "\\1")
    list(SORT called)
    set(expected ${stubbed} ${crypt_kept})
    list(SORT expected)
    if(called STREQUAL expected)
      set(crypt_methods_ok TRUE)
      # Every archive member that defines a stubbed entry point: all it defines is stubbed.
      string(REGEX MATCHALL "[^\n]+" lines "${crypt_defines}")
      set(members)
      foreach(line IN LISTS lines)
        if(line MATCHES ":([^:]+):[0-9a-f]+ [A-Z] _crypt_(crypt|gensalt)_([a-z0-9_]+)_rn$"
           AND CMAKE_MATCH_3 IN_LIST stubbed)
          list(APPEND members ${CMAKE_MATCH_1})
        endif()
      endforeach()
      foreach(line IN LISTS lines)
        if(line MATCHES ":([^:]+):[0-9a-f]+ [A-Z] ([^ ]+)$" AND CMAKE_MATCH_1 IN_LIST members)
          set(symbol ${CMAKE_MATCH_2})
          set(member ${CMAKE_MATCH_1})
          if(NOT symbol MATCHES "^_crypt_(crypt|gensalt)_([a-z0-9_]+)_rn$" OR
             NOT CMAKE_MATCH_2 IN_LIST stubbed)
            set(crypt_methods_ok FALSE)
            message(STATUS "lean build: libxcrypt's ${member} also defines ${symbol}")
          endif()
        endif()
      endforeach()
    else()
      message(STATUS "lean build: libxcrypt's ${crypt_member} calls the methods [${called}], "
                     "not [${expected}]")
    endif()
  endif()
  if(crypt_methods_ok)
    add_library(crypt_methods STATIC ${crypt_methods_source})
    set_property(TARGET PkgConfig::LIBCRYPT PROPERTY INTERFACE_LINK_LIBRARIES
                 crypt_methods ${crypt_archive})
    set_property(TARGET PkgConfig::LIBCRYPT PROPERTY INTERFACE_LINK_OPTIONS -Wl,-u,hw_crypt_methods)
  else()
    # As for gRPC's registry above: fatal in CI.
    message(${grpc_check_level} "lean build: libxcrypt's archive (${crypt_archive}) is not the one "
                                "cmake/lean/crypt_methods.cc was written for; all its methods are linked")
  endif()
endif()

# fmt is compiled in once and toml++ used from its headers (cmake/Dependencies.cmake): no
# shared C++ library is left, so the programs link libstdc++ statically (hw_program). A
# static program (HW_STATIC) is linked -static whole (cmake/Hubwarden.cmake).
if(NOT HW_STATIC)
  set(HW_PROGRAM_LINK_OPTIONS -static-libstdc++ -static-libgcc)
endif()
