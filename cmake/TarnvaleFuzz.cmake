# libFuzzer targets built with g++: the fuzzer's driver comes from clang's
# runtime package (libclang-rt), with its trace-pc stub made weak so that
# cmake/fuzz/trace_pc.cpp takes g++'s coverage calls; the sanitizers are g++'s.
file(GLOB TV_LIBFUZZER_RT /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
find_program(TV_OBJCOPY NAMES objcopy)
if(TV_LIBFUZZER_RT AND TV_OBJCOPY)
  list(GET TV_LIBFUZZER_RT -1 TV_LIBFUZZER_RT)
  set(TV_FUZZ_DRIVER ${CMAKE_BINARY_DIR}/fuzz/libfuzzer-gxx.a)
  add_custom_command(OUTPUT ${TV_FUZZ_DRIVER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${TV_OBJCOPY} -W __sanitizer_cov_trace_pc ${TV_LIBFUZZER_RT} ${TV_FUZZ_DRIVER}
    DEPENDS ${TV_LIBFUZZER_RT})
  add_custom_target(tv_fuzz_driver DEPENDS ${TV_FUZZ_DRIVER})
  add_library(tv_fuzz_main STATIC ${CMAKE_SOURCE_DIR}/cmake/fuzz/trace_pc.cpp)
  add_dependencies(tv_fuzz_main tv_fuzz_driver)
  target_link_libraries(tv_fuzz_main INTERFACE ${TV_FUZZ_DRIVER})
  target_link_options(tv_fuzz_main INTERFACE -fsanitize=address,undefined)
else()
  message(STATUS "fuzz targets off: no libclang_rt.fuzzer (install libclang-rt-14-dev) or objcopy")
endif()

# tv_fuzz(<name> SOURCES <fuzz target and the code it reads> LIBS ... [MAX_LEN n] [SECONDS s])
# The sources are built with the sanitizers and coverage; LIBS are linked as
# they are. Inputs kept in <folder>/fuzz/corpus/<name>/ seed the fuzzer and
# are replayed by a normal test (<name>.replay); test fuzz.<name> (label
# fuzz) fuzzes briefly, longer with TV_FUZZ_SECONDS set.
function(tv_fuzz NAME)
  cmake_parse_arguments(F "" "MAX_LEN;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET tv_fuzz_main)
    return()
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 5)
  endif()
  add_executable(${NAME} ${F_SOURCES})
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${NAME} PRIVATE -O1 -fno-omit-frame-pointer
    -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fsanitize-coverage=trace-pc,trace-cmp)
  target_link_libraries(${NAME} PRIVATE tv_fuzz_main ${F_LIBS})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${NAME})
  set(run ${CMAKE_SOURCE_DIR}/cmake/fuzz/run.sh)
  add_test(NAME ${NAME}.replay COMMAND ${run} replay $<TARGET_FILE:${NAME}> ${corpus})
  set_tests_properties(${NAME}.replay PROPERTIES TIMEOUT 120)
  add_test(NAME fuzz.${NAME}
    COMMAND ${run} fuzz $<TARGET_FILE:${NAME}> ${corpus} ${CMAKE_BINARY_DIR}/fuzz/${NAME}.work
            ${F_SECONDS} ${F_MAX_LEN})
  set_tests_properties(fuzz.${NAME} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
