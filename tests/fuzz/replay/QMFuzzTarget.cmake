# qm_fuzz_target(<Name>
#   SOURCES <files>             the file that defines LLVMFuzzerTestOneInput, and any only it needs
#   [LIBRARIES <libraries>]     what the target links
#   [SEEDS <files>]             a program that writes the seed corpus into the folder it is given
#   [SEED_WRITER <program>]     or a seed program another target already builds
#   [SEED_LIBRARIES <libraries>])  what the seed program links, LIBRARIES when not given
#
# One fuzz target, built in one of two forms:
#
# - With clang under -DQM_FUZZ=ON, the libFuzzer program qm_fuzz_<Name>; the
#   test Fuzz.<Name> fuzzes it for QM_FUZZ_SECONDS from its seeds and its
#   findings (`make fuzz`), and a crash input lands in
#   <build>/fuzz/<Name>/artifacts.
# - Otherwise (the normal build), the same program with the replay `main` of
#   FuzzReplay.cpp; the test Fuzz.<Name> runs every seed and every file of
#   tests/fuzz/findings/<Name>/ through the target once, in seconds.
#
# In both forms the test Fuzz.<Name>.writeSeeds writes the seeds first, into
# <build>/fuzz/<Name>/seeds. Every test carries the label "fuzz", and the
# target `qm_fuzz` builds every fuzz program and seed program.
set(QM_FUZZ_SECONDS 20 CACHE STRING "Seconds each libFuzzer target runs as a test under QM_FUZZ")

set(QM_FUZZ_REPLAY_SOURCE ${CMAKE_CURRENT_LIST_DIR}/FuzzReplay.cpp)
set(QM_FUZZ_FINDINGS ${CMAKE_SOURCE_DIR}/tests/fuzz/findings)

if(QM_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(QM_FUZZ_WITH_LIBFUZZER ON)
else()
  set(QM_FUZZ_WITH_LIBFUZZER OFF)
  if(QM_FUZZ)
    message(STATUS "QM_FUZZ needs clang as the compiler: the fuzz targets are built as replay programs")
  endif()
endif()

function(qm_fuzz_target name)
  cmake_parse_arguments(QM "" "SEED_WRITER" "SOURCES;LIBRARIES;SEEDS;SEED_LIBRARIES" ${ARGN})
  if(NOT QM_SOURCES)
    message(FATAL_ERROR "qm_fuzz_target(${name}): SOURCES is required")
  endif()
  if(NOT QM_SEEDS AND NOT QM_SEED_WRITER)
    message(FATAL_ERROR "qm_fuzz_target(${name}): SEEDS or SEED_WRITER is required")
  endif()
  if(NOT TARGET qm_fuzz)
    add_custom_target(qm_fuzz)
  endif()

  set(program qm_fuzz_${name})
  set(folder ${CMAKE_BINARY_DIR}/fuzz/${name})
  set(seeds ${folder}/seeds)
  set(findings ${QM_FUZZ_FINDINGS}/${name})

  if(QM_SEEDS)
    set(writer qm_fuzz_seeds_${name})
    if(NOT QM_SEED_LIBRARIES)
      set(QM_SEED_LIBRARIES ${QM_LIBRARIES})
    endif()
    add_executable(${writer} ${QM_SEEDS})
    target_link_libraries(${writer} PRIVATE qm_common ${QM_SEED_LIBRARIES})
  else()
    set(writer ${QM_SEED_WRITER})
  endif()
  add_test(NAME Fuzz.${name}.writeSeeds COMMAND ${writer} ${seeds})
  set_tests_properties(Fuzz.${name}.writeSeeds PROPERTIES FIXTURES_SETUP fuzz_seeds_${name} LABELS fuzz)

  add_executable(${program} ${QM_SOURCES})
  target_link_libraries(${program} PRIVATE qm_common ${QM_LIBRARIES})
  if(QM_FUZZ_WITH_LIBFUZZER)
    set(flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_compile_options(${program} PRIVATE ${flags})
    target_link_options(${program} PRIVATE ${flags})
    # libFuzzer stops on a folder that is not there; a target's findings
    # folder appears with its first fixed fault, and the glob brings it in.
    file(GLOB found CONFIGURE_DEPENDS ${findings}/*)
    set(past)
    if(found)
      set(past ${findings})
    endif()
    set(corpus ${folder}/corpus)
    set(artifacts ${folder}/artifacts/)
    file(MAKE_DIRECTORY ${corpus} ${artifacts})
    add_test(NAME Fuzz.${name}
             COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                     $<TARGET_FILE:${program}> -max_total_time=${QM_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10
                     -artifact_prefix=${artifacts} ${corpus} ${seeds} ${past})
    math(EXPR limit "${QM_FUZZ_SECONDS} + 300")
  else()
    # The replay `main` is the same in every target: compiled once.
    if(NOT TARGET qm_fuzz_replay_main)
      add_library(qm_fuzz_replay_main OBJECT ${QM_FUZZ_REPLAY_SOURCE})
    endif()
    target_link_libraries(${program} PRIVATE qm_fuzz_replay_main)
    add_test(NAME Fuzz.${name} COMMAND ${program} ${seeds} ${findings})
    set(limit 120)
  endif()
  set_tests_properties(Fuzz.${name} PROPERTIES FIXTURES_REQUIRED fuzz_seeds_${name} LABELS fuzz TIMEOUT ${limit})
  add_dependencies(qm_fuzz ${program} ${writer})
endfunction()
