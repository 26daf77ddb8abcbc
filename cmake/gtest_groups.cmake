# Included by ctest: the tests of one test program, a ctest test for each run of up to GROUP_SIZE
# cases. A sanitizer program spends most of a short case starting and leaving (registering its
# globals, the leak scan at exit: about half a CPU-second), so a case per process would spend
# most of the test run there; groups keep that to one start per GROUP_SIZE cases while a long
# suite still spreads over several cores. The list is made again whenever the program is newer.
#
# Set before including: GROUPS_EXE, GROUPS_PREFIX, GROUPS_LIST (the file written), GROUP_SIZE,
# GROUPS_TIMEOUT.
if(NOT EXISTS "${GROUPS_EXE}")
  add_test("${GROUPS_PREFIX}NOT_BUILT" "${GROUPS_EXE}")
  return()
endif()
# Made again too when this script or its includer (which sets GROUP_SIZE) changed.
if(NOT EXISTS "${GROUPS_LIST}" OR "${GROUPS_EXE}" IS_NEWER_THAN "${GROUPS_LIST}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${GROUPS_LIST}"
   OR "${CMAKE_PARENT_LIST_FILE}" IS_NEWER_THAN "${GROUPS_LIST}")
  execute_process(COMMAND "${GROUPS_EXE}" --gtest_list_tests
                  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE rc TIMEOUT 60)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Listing the tests of ${GROUPS_EXE} failed (${rc}): ${listing_err}")
  endif()
  # Lines as gtest lists them: "Suite." (a typed suite adds "  # TypeParam = …"), then each
  # case indented by two spaces (a parameterised one adds "  # GetParam() = …").
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(content "")
  # name: the ctest test's name after the prefix; cases: the gtest filter's patterns.
  macro(add_group name cases)
    list(JOIN ${cases} ":" filter)
    string(APPEND content "add_test([==[${GROUPS_PREFIX}${name}]==] [==[${GROUPS_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
           "set_tests_properties([==[${GROUPS_PREFIX}${name}]==] PROPERTIES TIMEOUT ${GROUPS_TIMEOUT})\n")
  endmacro()
  # Cases per suite first.
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ][^ ]*)\\.( .*)?$")
      set(current "${CMAKE_MATCH_1}")
      list(APPEND suites "${current}")
      set("cases_of_${current}" "")
    elseif(line MATCHES "^  ([^ ]+)" AND DEFINED current)
      list(APPEND "cases_of_${current}" "${current}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  # A suite longer than GROUP_SIZE runs in parts of its own (<Suite>#1, #2, …); shorter suites
  # that follow each other share a test up to GROUP_SIZE cases (<SuiteA>+<SuiteB>), whole.
  set(packed_names "")
  set(packed_cases "")
  macro(flush_packed)
    if(packed_cases)
      list(JOIN packed_names "+" joined)
      add_group("${joined}" packed_cases)
      set(packed_names "")
      set(packed_cases "")
    endif()
  endmacro()
  foreach(suite IN LISTS suites)
    list(LENGTH "cases_of_${suite}" total)
    if(total EQUAL 0)
      continue()
    endif()
    if(total GREATER GROUP_SIZE)
      set(part 0)
      set(cases "")
      foreach(c IN LISTS "cases_of_${suite}")
        list(APPEND cases "${c}")
        list(LENGTH cases count)
        if(count EQUAL GROUP_SIZE)
          math(EXPR part "${part} + 1")
          add_group("${suite}#${part}" cases)
          set(cases "")
        endif()
      endforeach()
      if(cases)
        math(EXPR part "${part} + 1")
        add_group("${suite}#${part}" cases)
      endif()
      continue()
    endif()
    list(LENGTH packed_cases packed)
    math(EXPR after "${packed} + ${total}")
    if(after GREATER GROUP_SIZE)
      flush_packed()
    endif()
    list(APPEND packed_names "${suite}")
    list(APPEND packed_cases ${cases_of_${suite}})
  endforeach()
  flush_packed()
  file(WRITE "${GROUPS_LIST}" "${content}")
endif()
include("${GROUPS_LIST}")
