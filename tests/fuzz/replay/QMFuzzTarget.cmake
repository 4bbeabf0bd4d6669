# qm_fuzz_target(<Name>
#   SOURCES <files>             the file that defines LLVMFuzzerTestOneInput, and any only it needs
#   [LIBRARIES <libraries>]     what the target links
#   [SEEDS <files>]             a program that writes the seed corpus into the folder it is given
#   [SEED_WRITER <Name>]        or the seed writer of another target
#   [SEED_LIBRARIES <libraries>])  what the seed program links, LIBRARIES when not given
#
# One fuzz target, built in one of two forms:
#
# - With clang under -DQM_FUZZ=ON, the libFuzzer program qm_fuzz_<Name> and
#   its seed program qm_fuzz_seeds_<Name>; the test Fuzz.<Name> fuzzes it for
#   QM_FUZZ_SECONDS from its seeds and its findings (`make fuzz`), and a crash
#   input lands in <build>/fuzz/<Name>/artifacts.
# - Otherwise (the normal build), one program, qm_fuzz_replay, holds every
#   target behind the replay `main` of FuzzReplay.cpp, and one, qm_fuzz_seeds,
#   every seed writer: each is one unit, as the targets share most of what
#   they parse, and the libraries are linked once. The test Fuzz.<Name> runs
#   every seed and every file of tests/fuzz/findings/<Name>/ through the target
#   once, in seconds.
#
# In both forms the test Fuzz.<Name>.writeSeeds writes the seeds first, into
# <build>/fuzz/<Name>/seeds. Every test carries the label "fuzz", and the
# target `qm_fuzz` builds every fuzz program and seed program. Each of them,
# started by hand, runs under a system root of its own (qm_test_program_start).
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
  if(NOT QM_SEED_LIBRARIES)
    set(QM_SEED_LIBRARIES ${QM_LIBRARIES})
  endif()
  if(QM_SEEDS)
    set(QM_SEED_WRITER ${name})
  endif()

  set(folder ${CMAKE_BINARY_DIR}/fuzz/${name})
  set(seeds ${folder}/seeds)
  set(findings ${QM_FUZZ_FINDINGS}/${name})

  if(QM_FUZZ_WITH_LIBFUZZER)
    set(program qm_fuzz_${name})
    set(writer qm_fuzz_seeds_${QM_SEED_WRITER})
    if(QM_SEEDS)
      add_executable(${writer} ${QM_SEEDS})
      target_link_libraries(${writer} PRIVATE qm_common ${QM_SEED_LIBRARIES})
      qm_test_program_start(${writer})
    endif()
    qm_add_test(Fuzz.${name}.writeSeeds $<TARGET_FILE:${writer}> ${seeds})

    add_executable(${program} ${QM_SOURCES})
    target_link_libraries(${program} PRIVATE qm_common ${QM_LIBRARIES})
    qm_test_program_start(${program})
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
    qm_add_test(Fuzz.${name}
                ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                $<TARGET_FILE:${program}> -max_total_time=${QM_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10
                -artifact_prefix=${artifacts} ${corpus} ${seeds} ${past})
    math(EXPR limit "${QM_FUZZ_SECONDS} + 300")
    add_dependencies(qm_fuzz ${program} ${writer})
  else()
    qm_fuzz_absolute_paths(sources ${QM_SOURCES})
    set_property(GLOBAL PROPERTY QM_FUZZ_SOURCES_${name} ${sources})
    set_property(GLOBAL APPEND PROPERTY QM_FUZZ_TARGETS ${name})
    set_property(GLOBAL APPEND PROPERTY QM_FUZZ_LIBRARIES ${QM_LIBRARIES})
    if(QM_SEEDS)
      qm_fuzz_absolute_paths(sources ${QM_SEEDS})
      set_property(GLOBAL PROPERTY QM_FUZZ_SEED_SOURCES_${name} ${sources})
      set_property(GLOBAL APPEND PROPERTY QM_FUZZ_SEED_WRITERS ${name})
      set_property(GLOBAL APPEND PROPERTY QM_FUZZ_LIBRARIES ${QM_SEED_LIBRARIES})
    endif()
    # Both programs are made once every folder has named its targets.
    get_property(deferred GLOBAL PROPERTY QM_FUZZ_PROGRAMS_DEFERRED)
    if(NOT deferred)
      set_property(GLOBAL PROPERTY QM_FUZZ_PROGRAMS_DEFERRED ON)
      cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qm_fuzz_add_replay_programs)
    endif()
    qm_add_test(Fuzz.${name}.writeSeeds $<TARGET_FILE:qm_fuzz_seeds> ${QM_SEED_WRITER} ${seeds})
    qm_add_test(Fuzz.${name} $<TARGET_FILE:qm_fuzz_replay> ${name} ${seeds} ${findings})
    set(limit 120)
  endif()
  set_tests_properties(Fuzz.${name}.writeSeeds PROPERTIES FIXTURES_SETUP fuzz_seeds_${name} LABELS fuzz)
  set_property(TEST Fuzz.${name} APPEND PROPERTY FIXTURES_REQUIRED fuzz_seeds_${name})
  set_tests_properties(Fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()

function(qm_fuzz_absolute_paths out)
  set(paths)
  foreach(file IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND paths ${path})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# qm_fuzz_replay_program(<program> <Name>...)
#
# A replay program of the named targets (their sources set by qm_fuzz_target,
# or in QM_FUZZ_SOURCES_<Name>), built as one unit: each target's files are
# included with its libFuzzer entry points renamed after the target, and the
# program's `main` looks the target up by the name it is given.
function(qm_fuzz_replay_program program)
  if(NOT TARGET qm_fuzz_replay_main)
    add_library(qm_fuzz_replay_main OBJECT ${QM_FUZZ_REPLAY_SOURCE})
    target_link_libraries(qm_fuzz_replay_main PRIVATE qm_common)
  endif()
  set(unit "")
  set(table "")
  foreach(name IN LISTS ARGN)
    get_property(sources GLOBAL PROPERTY QM_FUZZ_SOURCES_${name})
    string(APPEND unit "#define LLVMFuzzerTestOneInput qmFuzzTestOneInput_${name}\n"
                       "#define LLVMFuzzerInitialize qmFuzzInitialize_${name}\n"
                       "extern \"C\" __attribute__((weak)) int LLVMFuzzerInitialize(int*, char***);\n")
    foreach(source IN LISTS sources)
      string(APPEND unit "#include \"${source}\"\n")
    endforeach()
    string(APPEND unit "#undef LLVMFuzzerTestOneInput\n#undef LLVMFuzzerInitialize\n\n")
    string(APPEND table "        {\"${name}\", qmFuzzTestOneInput_${name}, qmFuzzInitialize_${name}},\n")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${program}.cpp)
  file(CONFIGURE OUTPUT ${file} @ONLY CONTENT "${unit}#include \"tests/fuzz/replay/FuzzReplay.h\"

int main(int argc, char** argv) {
    static const qm::fuzz::ReplayTarget targets[] = {
${table}    };
    return qm::fuzz::replayMain(argc, argv, targets);
}
")
  add_executable(${program} ${file})
  target_compile_options(${program} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  target_link_libraries(${program} PRIVATE qm_common qm_fuzz_replay_main)
  qm_test_program_start(${program})
endfunction()

# The normal build's two programs: every target in qm_fuzz_replay, every seed
# writer in qm_fuzz_seeds, each writer's `main` renamed after its target. The
# headers a seed file is the first in the unit to include are read under that
# name too, so a seed file keeps to headers that never say `main` (a product
# header with a DispatchQueue::main() call would fail to build here).
function(qm_fuzz_add_replay_programs)
  get_property(targets GLOBAL PROPERTY QM_FUZZ_TARGETS)
  get_property(writers GLOBAL PROPERTY QM_FUZZ_SEED_WRITERS)
  get_property(libraries GLOBAL PROPERTY QM_FUZZ_LIBRARIES)
  list(REMOVE_DUPLICATES libraries)

  qm_fuzz_replay_program(qm_fuzz_replay ${targets})
  target_link_libraries(qm_fuzz_replay PRIVATE ${libraries})

  set(unit "")
  set(table "")
  foreach(name IN LISTS writers)
    get_property(sources GLOBAL PROPERTY QM_FUZZ_SEED_SOURCES_${name})
    string(APPEND unit "#define main qmFuzzSeeds_${name}\n")
    foreach(source IN LISTS sources)
      string(APPEND unit "#include \"${source}\"\n")
    endforeach()
    string(APPEND unit "#undef main\n\n")
    string(APPEND table "        {\"${name}\", qmFuzzSeeds_${name}},\n")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/qm_fuzz_seeds.cpp)
  file(CONFIGURE OUTPUT ${file} @ONLY CONTENT "${unit}#include \"tests/fuzz/replay/FuzzReplay.h\"

int main(int argc, char** argv) {
    static const qm::fuzz::SeedWriter writers[] = {
${table}    };
    return qm::fuzz::seedsMain(argc, argv, writers);
}
")
  add_executable(qm_fuzz_seeds ${file})
  target_compile_options(qm_fuzz_seeds PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  target_link_libraries(qm_fuzz_seeds PRIVATE qm_common qm_fuzz_replay_main ${libraries})
  qm_test_program_start(qm_fuzz_seeds)
  add_dependencies(qm_fuzz qm_fuzz_replay qm_fuzz_seeds)
endfunction()
