# The runtime folder tests hand the window toolkit: without one it makes a
# folder of its own in the real /tmp on every run.
set(QM_TEST_RUNTIME_FOLDER ${CMAKE_BINARY_DIR}/test-runtime)
file(MAKE_DIRECTORY ${QM_TEST_RUNTIME_FOLDER})
file(CHMOD ${QM_TEST_RUNTIME_FOLDER} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(QM_TEST_ENVIRONMENT QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=${QM_TEST_RUNTIME_FOLDER})
# The PAM and NSS wrappers the PAM tests preload open the real libraries with
# RTLD_DEEPBIND, which a sanitizer's runtime refuses. (The PAM wrapper reads
# the uid wrapper's name for the setting.)
if(QM_SANITIZE)
  list(APPEND QM_TEST_ENVIRONMENT UID_WRAPPER_DISABLE_DEEPBIND=1 PAM_WRAPPER_DISABLE_DEEPBIND=1
       NSS_WRAPPER_DISABLE_DEEPBIND=1)
endif()

# Every test runs under a system root of its own, made for it and removed
# after it: a test that makes none still writes nothing to the machine's "/"
# (its logger's file, a preferences domain, a lock). The launcher also sets
# the tests' environment: a list in a discovered test's ENVIRONMENT property
# reaches ctest as separate words, of which all but the first were lost. And
# every test needs the fixture that checks, after the last, that the run left
# nothing in the product's places under "/" (CMakeLists.txt).
set(QM_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/tests/support/run-under-temporary-root ${QM_TEST_ENVIRONMENT} --)
set(QM_TEST_FIXTURE qm_product_folders_untouched)

# qm_test_program_start(<program>)
#
# A program of the tests (a test program, a fuzz program, a helper a test
# starts) makes itself a system root of its own before anything else when it
# is started without one, however it is started, and removes it at its end
# (tests/support/TestProgramRoot.h). The launcher's root stays, for the
# scripts, which link nothing, and for a program that crashes, which removes
# nothing.
function(qm_test_program_start target)
  target_link_libraries(${target} PRIVATE qm_test_program_start)
endfunction()

# qm_discover_tests(<test program>)
#
# Registers each GoogleTest test of the program with ctest, run through the
# launcher, with the tests' time limit and fixture. GoogleTest lists the
# tests at build time through the launcher too.
function(qm_discover_tests target)
  qm_test_program_start(${target})
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${QM_TEST_LAUNCHER}")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${QM_TEST_TIMEOUT} FIXTURES_REQUIRED ${QM_TEST_FIXTURE})
  # Each is also run once on its own, outside the launcher (Hygiene.testProgramsRunOnTheirOwnLeaveNothing).
  set_property(GLOBAL APPEND PROPERTY QM_TEST_PROGRAMS ${target})
endfunction()

# qm_add_test(<name> <command> [<argument>...])
#
# A test that is one command (a script, a replay), run through the launcher,
# with the tests' fixture; its other properties are set by the caller (a
# further fixture it needs is appended to FIXTURES_REQUIRED).
function(qm_add_test name)
  add_test(NAME ${name} COMMAND ${QM_TEST_LAUNCHER} ${ARGN})
  set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED ${QM_TEST_FIXTURE})
endfunction()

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
    qm_compile_library_as_one_unit(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qm_common ${QM_DEPS})
  endif()

  set_property(GLOBAL APPEND PROPERTY QM_LIBRARIES ${name})

  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${QM_TEST_DEPS} qm_test_support GTest::gmock GTest::gtest_main)
    qm_test_compile_options(${name}_tests)
    # Tests that open windows render them offscreen: no display is needed,
    # and none is used when one is there.
    qm_discover_tests(${name}_tests)
  endif()
endfunction()

# qm_compile_library_as_one_unit(<library>)
#
# A library's files compiled together (QM_UNITY_LIBRARIES), as one unit or in
# units of QM_UNITY_LIBRARY_BATCH_SIZE: most of a file's compile time is the
# standard and JSON headers it parses, which a unit parses once. qm_component
# does it for its libraries; a library made with add_library calls it itself.
function(qm_compile_library_as_one_unit target)
  if(QM_UNITY_LIBRARIES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QM_UNITY_LIBRARY_BATCH_SIZE})
    qm_compile_listed_files_alone(${target})
  endif()
endfunction()

# qm_compile_listed_files_alone(<target>)
#
# The target's files named in QM_FILES_COMPILED_ALONE stay out of its unity units.
# Inside a unit every source but the first reads to GCC as an included header,
# so a class of a source file with a member of a type from that file's
# anonymous namespace draws -Wsubobject-linkage; it is harmless there.
function(qm_compile_listed_files_alone target)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE absolute)
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(relative IN_LIST QM_FILES_COMPILED_ALONE)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# qm_test_compile_options(<test program>)
#
# Test code is never what a benchmark measures, and unoptimised, with line
# tables only, it compiles in about half the time; the product code it calls
# keeps the build type's optimisation.
#
# Most of a test file's compile time is GoogleTest, GoogleMock and the JSON
# library, so a test program's files are compiled a few at a time as one unit
# (QM_UNITY_TESTS) and those headers are compiled once for every test program
# (QM_PRECOMPILE_HEADERS). A test file that cannot share a unit with the
# others (a clashing name at file scope) is listed in
# QM_FILES_COMPILED_ALONE below.
function(qm_test_compile_options target)
  if(QM_QUICK_BUILD)
    target_compile_options(${target} PRIVATE -O0 -g0)
  else()
    target_compile_options(${target} PRIVATE -O0 $<$<NOT:$<CONFIG:Debug>>:-g1>)
  endif()
  if(QM_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QM_UNITY_BATCH_SIZE})
    qm_compile_listed_files_alone(${target})
  endif()
  if(QM_PRECOMPILE_HEADERS AND TARGET qm_test_headers AND NOT target MATCHES "^qm_test_headers(_pic)?$")
    target_precompile_headers(${target} REUSE_FROM qm_test_headers)
    target_link_libraries(${target} PRIVATE qm_test_json)
  endif()
endfunction()

# Files with a file-scope helper of the same name as one in another file of
# their library or test program: a unit of both would not compile, so each is
# compiled on its own. (Better still, give the helper a name of its own.)
set(QM_FILES_COMPILED_ALONE)


# The one precompiled header of the test programs. GCC takes a precompiled
# header only into a file compiled with the same code model and optimisation,
# so it is made by a program of its own compiled exactly as the tests are;
# the test programs that link Qt, which compiles its users with -fPIC, take
# the same header made by a second program with -fPIC (qm_test_links_qt).
if(QM_PRECOMPILE_HEADERS)
  # What the header's JSON declarations leave to a library: compiled as the
  # product is, once.
  add_library(qm_test_json STATIC ${CMAKE_SOURCE_DIR}/tests/support/JSONInstantiations.cpp)
  target_link_libraries(qm_test_json PUBLIC qm_common nlohmann_json::nlohmann_json)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/qm_test_headers.cpp CONTENT "int main() { return 0; }\n")
  foreach(headers IN ITEMS qm_test_headers qm_test_headers_pic)
    add_executable(${headers} ${CMAKE_BINARY_DIR}/qm_test_headers.cpp)
    target_link_libraries(${headers} PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json)
    qm_test_compile_options(${headers})
    set_target_properties(${headers} PROPERTIES UNITY_BUILD OFF)
    target_precompile_headers(${headers} PRIVATE
      <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <functional> <map> <memory>
      <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <variant> <vector>
      <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp> ${CMAKE_SOURCE_DIR}/tests/support/JSONInstantiations.h)
  endforeach()
  target_compile_options(qm_test_headers_pic PRIVATE -fPIC)
endif()

# qm_test_links_qt(<test program>)
#
# Gives a test program that links Qt the precompiled header made with -fPIC.
function(qm_test_links_qt target)
  if(QM_PRECOMPILE_HEADERS)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM qm_test_headers_pic)
    add_dependencies(${target} qm_test_headers_pic)
  endif()
endfunction()
