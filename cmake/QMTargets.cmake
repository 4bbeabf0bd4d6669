# qm_component(<library>
#   [DEPS <libraries linked publicly>]
#   [TEST_DEPS <libraries linked by the tests only>]
#   [EXCLUDE <source files left out of the library>])
#
# Builds the folder's library from its *.cpp files (tests excluded) and one
# GoogleTest program, <library>_tests, from its *Tests.cpp files. Sources are
# globbed so that adding a type never means editing a build file.
function(qm_component name)
  cmake_parse_arguments(QM "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Tests.cpp)
  list(REMOVE_ITEM sources ${tests} "")
  foreach(excluded IN LISTS QM_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC qm_common ${QM_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qm_common ${QM_DEPS})
  endif()

  set_property(GLOBAL APPEND PROPERTY QM_LIBRARIES ${name})

  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${QM_TEST_DEPS} qm_test_support GTest::gmock GTest::gtest_main)
    qm_test_compile_options(${name}_tests)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# qm_test_compile_options(<test program>)
#
# Test code is never what a benchmark measures, and unoptimised, with line
# tables only, it compiles in about half the time; the product code it calls
# keeps the build type's optimisation.
function(qm_test_compile_options target)
  target_compile_options(${target} PRIVATE -O0 $<$<NOT:$<CONFIG:Debug>>:-g1>)
endfunction()
