# With VANTORILE_UNITY, a library compiles its sources in batches (unity build). A source that
# cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION, with its reason next to it.
function(vantorile_unity target batch)
  if(VANTORILE_UNITY)
    # -Wsubobject-linkage is off in the batches only (the pragma the flag would set, before each
    # source of a batch): g++ takes a type defined in an included file for one of a header, so a
    # class of one source with a member of that source's anonymous namespace warns in a batch,
    # never when the source is compiled alone.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${batch}
                          UNITY_BUILD_CODE_BEFORE_INCLUDE "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"")
  endif()
endfunction()

# Each layer is one static library made of every source in its folders, so adding a
# file never needs a build-file edit.
function(vantorile_layer target)
  cmake_parse_arguments(L "" "PCH_FROM" "DIRS;DEPS;PCH;EXCLUDE" ${ARGN})
  set(sources)
  foreach(dir IN LISTS L_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(ex IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_compile_options(${target} PRIVATE ${VANTORILE_PRODUCT_WARNINGS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${L_DEPS})
    vantorile_unity(${target} ${VANTORILE_UNITY_LIB_BATCH})
    if(L_PCH_FROM)
      # One precompiled header for every layer built with the same flags: it is made once.
      target_precompile_headers(${target} REUSE_FROM ${L_PCH_FROM})
    elseif(L_PCH)
      target_precompile_headers(${target} PRIVATE ${L_PCH})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${L_DEPS})
  endif()
endfunction()

# One test executable per layer: every *_test.cpp under the given folders. ONCE registers the
# executable as a single test (run through LAUNCHER, with ENVIRONMENT) instead of one per case.
# PCH_FROM takes the precompiled header of a test program compiled with the same flags. Each gets
# the compile definitions in VANTORILE_TEST_DEFINITIONS.
function(vantorile_test_suite target)
  cmake_parse_arguments(T "ONCE" "PCH_FROM" "DIRS;DEPS;LAUNCHER;ENVIRONMENT" ${ARGN})
  set(sources)
  foreach(dir IN LISTS T_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE vantorile_test_support ${T_DEPS} GTest::gmock_main)
  target_compile_definitions(${target} PRIVATE ${VANTORILE_TEST_DEFINITIONS})
  if(T_PCH_FROM AND TARGET ${T_PCH_FROM})
    target_precompile_headers(${target} REUSE_FROM ${T_PCH_FROM})
  else()
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                              ${PROJECT_SOURCE_DIR}/core/json/json_instances.hpp <asio.hpp>)
  endif()
  vantorile_unity(${target} ${VANTORILE_UNITY_BATCH})
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE test_compile)
  if(T_ONCE)
    add_test(NAME ${target} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${target}>)
    # A whole program in one test is long: started first, it does not end the run alone. Its
    # limit is the groups' own: on a loaded machine its hundred cases took more than 300 s.
    set_tests_properties(${target} PROPERTIES TIMEOUT 600 COST 1000 ENVIRONMENT "${T_ENVIRONMENT}")
  else()
    # A ctest test per group of cases (see gtest_groups.cmake), listed when ctest starts.
    set(groups_include ${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_include.cmake)
    file(GENERATE OUTPUT ${groups_include} CONTENT
"set(GROUPS_EXE [==[$<TARGET_FILE:${target}>]==])
set(GROUPS_PREFIX [==[${target}:]==])
set(GROUPS_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake]==])
set(GROUP_SIZE ${VANTORILE_TEST_GROUP_SIZE})
set(GROUPS_TIMEOUT 600)
include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_groups.cmake]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${groups_include})
  endif()
endfunction()
