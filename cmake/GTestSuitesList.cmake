# Run by ctest (through a test program's include file, cmake/GTestSuites.cmake): lists the
# program's suites when the list is missing or older than the program, and adds a test each.
if(NOT EXISTS "${HW_EXE}")
  add_test("${HW_TARGET}_NOT_BUILT" "${HW_TARGET}_NOT_BUILT")
  return()
endif()
# Listed again when the program, its include file (a changed COSTS) or this script changed.
if(NOT EXISTS "${HW_LIST}" OR "${HW_EXE}" IS_NEWER_THAN "${HW_LIST}"
   OR "${HW_INCLUDE}" IS_NEWER_THAN "${HW_LIST}" OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${HW_LIST}")
  execute_process(COMMAND ${HW_EMULATOR} "${HW_EXE}" --gtest_list_tests
                  WORKING_DIRECTORY "${HW_WORKDIR}" TIMEOUT 120
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${HW_EXE} --gtest_list_tests failed (${rc}):\n${out}${err}")
  endif()
  # A suite's line ("Suite." or "Prefix/Suite.  # TypeParam = int") is followed by its cases,
  # indented ("  Case", "  Case/0  # GetParam() = 1"). A suite whose cases are all disabled is
  # left out, as GoogleTest leaves them out of a run.
  string(REPLACE ";" "\\;" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  # GoogleTest lists a suite's cases together, under its one line; the last item ends the
  # last suite.
  set(suites "")
  set(counts "")
  set(suite "")
  set(n 0)
  foreach(line IN LISTS lines ITEMS "end.")
    if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
      if(suite AND n GREATER 0)
        list(APPEND suites "${suite}")
        list(APPEND counts ${n})
      endif()
      set(suite "${CMAKE_MATCH_1}")
      set(n 0)
      if(suite MATCHES "(^|/)DISABLED_")
        set(suite "")
      endif()
    elseif(suite AND line MATCHES "^  ([^ ]+)")
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
        math(EXPR n "${n} + 1")
      endif()
    endif()
  endforeach()
  set(cap 1200)
  if(HW_TIMEOUT GREATER cap)
    set(cap ${HW_TIMEOUT})
  endif()
  # The long suites' measured seconds (hw_test's COSTS), as "Suite;seconds;...".
  set(named "")
  set(pending "")
  foreach(item IN LISTS HW_COSTS)
    if(pending STREQUAL "")
      set(pending "${item}")
    else()
      set("cost_of_${pending}" "${item}")
      list(APPEND named "${pending}")
      set(pending "")
    endif()
  endforeach()
  set(text "")
  foreach(suite n IN ZIP_LISTS suites counts)
    math(EXPR timeout "${HW_TIMEOUT} * ${n}")
    if(timeout GREATER cap)
      set(timeout ${cap})
    endif()
    set(name "${HW_TARGET}:${suite}")
    string(APPEND text
      "add_test([==[${name}]==] ${HW_EMULATOR} [==[${HW_EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${HW_WORKDIR}]==] "
      "TIMEOUT ${timeout} LABELS [==[${HW_LABELS}]==] RUN_SERIAL ${HW_SERIAL})\n")
    list(FIND named "${suite}" at)
    if(at GREATER -1)
      string(APPEND text
        "set_tests_properties([==[${name}]==] PROPERTIES COST ${cost_of_${suite}})\n")
      list(REMOVE_ITEM named "${suite}")
    endif()
  endforeach()
  if(named)
    message(FATAL_ERROR "${HW_TARGET}: COSTS names suites it does not have: ${named}")
  endif()
  file(WRITE "${HW_LIST}" "${text}")
endif()
include("${HW_LIST}")
