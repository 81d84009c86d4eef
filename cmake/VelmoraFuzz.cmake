# Adding a fuzz target (built only with -DVELMORA_FUZZ=ON, which the ci preset sets):
#   1. Write x_fuzz.cpp defining extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t)
#      and, optionally, extern "C" void VelmoraFuzzSeeds(void (*add)(const uint8_t*, size_t)).
#   2. In the module's CMakeLists.txt: velmora_fuzz_target(x_fuzz SOURCES x_fuzz.cpp
#      LIBS velmora_<module> [SEEDS dir] [RUNS n]). LIBS are rebuilt with coverage; their deps not.
#   3. ctest -L fuzz runs each target for RUNS inputs (default 20000); run the binary by hand
#      for longer (-max_total_time=600 corpus_dir) or on a crash file to reproduce it.
#
# The driver (tests/fuzz/driver.cpp) is our own: g++ has no libFuzzer. It reads the edge
# coverage of -fsanitize-coverage=trace-pc and the comparison operands of trace-cmp.

# Optimised even in Debug builds: -O0 code has a block (and a hook call) for every inline
# function of the standard library, which makes the search several times slower.
set(VELMORA_FUZZ_FLAGS -fsanitize-coverage=trace-pc,trace-cmp -O2)

# A copy of a library compiled with coverage, linking what the original links.
function(_velmora_fuzz_covered lib out)
  set(copy ${lib}_fuzzcov)
  if(NOT TARGET ${copy})
    get_target_property(sources ${lib} SOURCES)
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(deps ${lib} LINK_LIBRARIES)
    list(TRANSFORM sources PREPEND ${dir}/ REGEX "^[^/]")
    add_library(${copy} STATIC ${sources})
    if(deps)
      target_link_libraries(${copy} PUBLIC ${deps})
    endif()
    # GCC 12 at -O2 reads a moved-from std::expected inside coroutine frames as maybe
    # uninitialised; the same sources build clean in the Debug libraries.
    target_compile_options(${copy} PRIVATE ${VELMORA_FUZZ_FLAGS} -Wno-maybe-uninitialized)
  endif()
  set(${out} ${copy} PARENT_SCOPE)
endfunction()

# velmora_fuzz_target(NAME SOURCES a.cpp LIBS targets [DEPS targets] [SEEDS dir] [RUNS n])
# LIBS: the code under test, instrumented. DEPS: linked as they are.
function(velmora_fuzz_target name)
  if(NOT VELMORA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS;RUNS" "SOURCES;LIBS;DEPS" ${ARGN})
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  if(NOT TARGET velmora_fuzz_driver)
    add_library(velmora_fuzz_driver STATIC ${PROJECT_SOURCE_DIR}/tests/fuzz/driver.cpp)
    target_link_libraries(velmora_fuzz_driver PUBLIC velmora_options)
    # Its hooks run on every branch of the code under test, also in Debug builds.
    target_compile_options(velmora_fuzz_driver PRIVATE -O2)
  endif()
  set(covered)
  foreach(lib IN LISTS ARG_LIBS)
    _velmora_fuzz_covered(${lib} copy)
    list(APPEND covered ${copy})
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  # The harness is instrumented too, so its own checks steer the search.
  target_compile_options(${name} PRIVATE ${VELMORA_FUZZ_FLAGS})
  target_link_libraries(${name} PRIVATE velmora_options ${covered} ${ARG_DEPS}
                        velmora_fuzz_driver)
  set(args -runs=${ARG_RUNS} -seed=1 -max_total_time=60
      -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}-)
  if(ARG_SEEDS)
    list(APPEND args ${ARG_SEEDS})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
