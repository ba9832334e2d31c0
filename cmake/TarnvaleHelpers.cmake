# Adds every immediate subfolder that has a CMakeLists.txt, in name order,
# so that a new package folder needs no edit of its parent.
function(tv_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# The environment of every test and of the programs it starts. libmongoc maps
# a shared-memory segment named after the process id and leaves it behind when
# the process ends without its clean-up; a later process given the same id then
# warns on standard error, which tests that read a program's lines would count.
set(TV_TEST_ENVIRONMENT "MONGOC_DISABLE_SHM=1")

# tv_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds, default 300])
# One GoogleTest binary; cases are discovered when ctest runs, not at build time.
function(tv_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${T_NAME} PRIVATE
    TV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${TV_TEST_ENVIRONMENT}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# tv_package(<target> LIBS ... [TEST_LIBS ...] [ROOMS folder ...])
# A package folder: its *.cpp and those of each ROOMS folder make one static
# library (header-only when there are none), its tests/*.cpp one test binary,
# and nested package folders are added. A room is a folder of the same
# package, without a CMakeLists.txt of its own. Sources are globbed so that
# adding a file needs no CMake edit.
function(tv_package NAME)
  cmake_parse_arguments(P "" "" "LIBS;TEST_LIBS;ROOMS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(room IN LISTS P_ROOMS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${room}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  if(srcs)
    add_library(${NAME} STATIC ${srcs})
    target_include_directories(${NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${NAME} PUBLIC ${P_LIBS})
  else()
    add_library(${NAME} INTERFACE)
    target_include_directories(${NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${NAME} INTERFACE ${P_LIBS})
  endif()
  file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tsrcs)
    tv_test(NAME ${NAME}_tests SOURCES ${tsrcs} LIBS ${NAME} ${P_TEST_LIBS})
  endif()
  tv_add_subdirs()
endfunction()

# tv_embed_directory(<target> DIRECTORY <dir> NAMESPACE <ns> FUNCTION <name> [DEPENDS ...])
# A static library holding every regular file below <dir>, found through
# `const tv::embed::Tree& <ns>::<name>()` (lib/embed/embed.h). The files are
# read when the library builds, so <dir> may be a build output: DEPENDS then
# names the target or file (a stamp) that produces it.
function(tv_embed_directory NAME)
  cmake_parse_arguments(E "" "DIRECTORY;NAMESPACE;FUNCTION" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${E_DIRECTORY}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${NAME}_embedded.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND tv-embed ${E_DIRECTORY} ${out} ${E_NAMESPACE} ${E_FUNCTION}
    DEPENDS tv-embed ${files} ${E_DEPENDS}
    COMMENT "Embedding ${E_DIRECTORY}"
    VERBATIM)
  add_library(${NAME} STATIC ${out})
  target_link_libraries(${NAME} PUBLIC tv_embed)
endfunction()
