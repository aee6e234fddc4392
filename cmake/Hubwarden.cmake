# Project-wide compile settings and helper functions. Build cost is watched
# (scripts/check/ci-cost; figures in docs/sizes.md): the batched presets build each target as one
# translation unit (hw_unity), so names local to a file must differ between the files of a
# target, and scripts/check/includes compiles changed files alone; generated code is never
# batched and compiled with -w, without debug information and, under the sanitizers,
# uninstrumented. A header that is by design part of another says `Fragment of <header>` in
# its first line and refuses to be included alone.

add_compile_options(-Wall -Wextra)
# The test and tsan presets (the builds CI runs the tests in) turn warnings into errors.
# Generated code is compiled with -w and system headers are quiet, so only our own code can
# fail the build.
option(HW_WERROR "Treat warnings as errors" OFF)
if(HW_WERROR)
  add_compile_options(-Werror)
endif()
# GCC 12 at -O3 (a plain Release build) reports libstdc++'s own inlined string and copy code
# with impossible sizes (-Wrestrict, -Warray-bounds, -Wstringop-overread on char_traits.h and
# stl_algobase.h) and a vectorised loop's store past a bound the loop never reaches
# (-Wstringop-overflow, the window covering's Set of at most 31 pairs into its 66 bytes):
# those four are off there, and only there (the presets build at -O2 at most).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options("$<$<AND:$<CONFIG:Release>,$<COMPILE_LANGUAGE:CXX>>:-Wno-restrict;-Wno-array-bounds;-Wno-stringop-overread;-Wno-stringop-overflow>")
endif()
if(HW_SANITIZE)
  # GCC's "undefined" group leaves out float-cast-overflow (a double out of the range of the
  # integer it is converted to): named here so that such a conversion stops the test.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
endif()
if(HW_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if((HW_SANITIZE OR HW_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A sanitizer unity unit allocates 1 to 6 GB: GCC collects its heap only beyond 2 GB,
  # faster compiles for a higher peak.
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=2097152)
endif()
if(HW_SANITIZE OR HW_TSAN)
  # lld links the many large test programs faster than GNU ld; position-dependent, they
  # start without the sanitizers' millions of relative relocations. The checks are the same.
  add_link_options(-fuse-ld=lld -no-pie)
endif()

# HW_STATIC (set by the board's toolchain file, cmake/toolchains/mipsel-linux-musl.cmake):
# every program and test linked -static, each library from its archive; what the x86-64
# lean build opens on first use (OpenSSL, cJSON, libcurl, libnats) is linked in, and the
# lazy layers' Library() checks answer loaded (src/lazy/ssl, src/lazy/cjson); Boost, fmt and
# toml++ from their headers (cmake/Dependencies.cmake). The board has no dynamic loader.
option(HW_STATIC "Static programs, every library linked from its archive (the board)" OFF)
if(HW_STATIC)
  add_link_options(-static)
endif()

# hw_program(<target>): settings of an installed program (agent, diagpost); the lean build
# links libstdc++ into it (cmake/Lean.cmake sets HW_PROGRAM_LINK_OPTIONS) and writes the
# link map beside it, <program>.map, which scripts/bench/program-size reads.
function(hw_program target)
  target_link_options(${target} PRIVATE ${HW_PROGRAM_LINK_OPTIONS})
  if(HW_LEAN)
    target_link_options(${target} PRIVATE "-Wl,-Map=$<TARGET_FILE:${target}>.map")
  endif()
endfunction()

# hw_add_component_dirs(<root>): add_subdirectory() for every folder below <root> that
# holds a CMakeLists.txt (nested components included; a parent never adds its children).
function(hw_add_component_dirs root)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f IN LISTS lists)
    get_filename_component(dir ${f} DIRECTORY)
    # tests/support and its fixtures are added on their own, before the tests.
    if(NOT (root STREQUAL "tests" AND dir MATCHES "^tests/support(/|$)"))
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
    endif()
  endforeach()
endfunction()

# hw_unity(<target>): in the batched presets (HW_UNITY_BUILD) a target's files are compiled as
# one translation unit, which emits the inline and template code (std, json, fmt, gtest)
# once instead of once per file. Names local to a file (anonymous namespace, `static`, a `using` at file scope) must
# therefore differ between the files of one target. A file can leave the batch with the
# source property SKIP_UNITY_BUILD_INCLUSION.
function(hw_unity target)
  if(HW_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
endfunction()

# hw_test_pch(): the target whose precompiled gtest and gmock headers every test executable
# reuses (HW_TEST_PCH, on in the batched presets). Its compile options and definitions are
# those of hw_test, so that GCC accepts the header for every test (-Winvalid-pch says when it
# does not; the test preset makes that an error). Definitions a test adds of its own
# (HW_AGENT_PATH and the like) are names the headers never use.
function(hw_test_pch)
  set(src ${CMAKE_BINARY_DIR}/hw_test_pch.cc)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The precompiled test headers' own translation unit.\n")
  endif()
  add_library(hw_test_pch STATIC ${src})
  hw_test_flags(hw_test_pch)
  target_link_libraries(hw_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(hw_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# Compile settings shared by every test executable (and the precompiled test headers).
function(hw_test_flags target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  if(HW_SANITIZE)
    # UBSan's pointer-use checks are most of the test files' compile time (gtest and gmock
    # bodies): the test files keep ASan and UBSan's value checks, the code under test all.
    target_compile_options(${target} PRIVATE
      -fno-sanitize=vptr,null,alignment,object-size,pointer-overflow,nonnull-attribute,returns-nonnull-attribute)
  endif()
  # Cases name the fields they set (designated initialisers) and leave the rest to their
  # defaults: -Wextra's note on every field left out is noise in a test.
  target_compile_options(${target} PRIVATE -Wno-missing-field-initializers)
  target_compile_definitions(${target} PRIVATE
    HW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" HW_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# HW_LEAN_SIZE (the board preset): the components below compiled for size (-Os), the rest
# at the build's level. They are off the hot paths that bench/ measures (HTTP serving, the
# stores, the Z/IP frame path, the automation core): the command line's command tree and
# text forms, the board's services and set-up steps, and helpers only those use. The second
# line's components ran no slower at -Os in their own benchmarks (bench_cloud, bench_rpc,
# bench_cli, bench_errtrack); the metrics registry's exposition did, so it stays. The
# link-time optimiser keeps each function's own level.
option(HW_LEAN_SIZE "Compile the components off the hot paths for size (-Os)" OFF)
set(HW_SIZE_COMPONENTS
    cmd_client cmd_metadata strconv zwfmt diagpost_lib cloud_firmware openwrt ble netcheck
    peripheral dnssd calver versioninfo fwup serialcli
    cloud proxy rpc rpcclient tracing errtrack)

# hw_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per component; includes are rooted at src/.
function(hw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  if(HW_LEAN_SIZE AND name IN_LIST HW_SIZE_COMPONENTS)
    target_compile_options(${name} PRIVATE -Os)
  endif()
  hw_unity(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# hw_lazy_check(<lazy library>): <lazy library>_check, the Library() a program's start asks
# whether the library is there: the forwarders' own in the lean build; elsewhere (and in a
# static program, HW_STATIC) the library is linked and always loaded (linked.cc beside it).
function(hw_lazy_check lib)
  if(HW_LEAN AND NOT HW_STATIC)
    add_library(${lib}_check ALIAS ${lib})
  else()
    hw_library(${lib}_check SOURCES linked.cc)
  endif()
endfunction()

# Every test executable labelled "tsan"; the tsan build preset builds only this target, so
# the ThreadSanitizer pass does not build the whole tree (nor gRPC users, which TSan
# cannot see into). Such tests must not link hw_schema.
if(NOT TARGET hw_tsan_tests)
  add_custom_target(hw_tsan_tests)
endif()

# hw_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [COSTS <Suite> <s> ...] [SERIAL])
# One GoogleTest executable per test folder; each of its suites becomes a CTest test
# (cmake/GTestSuites.cmake). COSTS names the program's long suites with their measured wall
# seconds, so that a parallel run starts them first (CTest's COST).
function(hw_test name)
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS;COSTS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  hw_unity(${name})
  if(HW_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM hw_test_pch)
  endif()
  hw_test_flags(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  set(serial)
  if(A_SERIAL)
    set(serial SERIAL)
  endif()
  hw_gtest_suites(${name} TIMEOUT ${A_TIMEOUT} LABELS ${labels} COSTS ${A_COSTS} ${serial})
  if("tsan" IN_LIST labels)
    add_dependencies(hw_tsan_tests ${name})
  endif()
endfunction()
