# Project-wide helpers: one library per source folder, one test program per test folder.

set(SD_WARNINGS -Wall -Wextra)

# Unity builds: the sources of a library or test program are compiled in batches of SD_UNITY_BATCH files,
# each batch one translation unit, so that the headers they share (GoogleTest, nlohmann/json, the
# standard library) are read and their inline code compiled once per batch. A file whose
# anonymous-namespace names clash with another file's is compiled alone (source property
# SKIP_UNITY_BUILD_INCLUSION, set beside the target).
option(SD_UNITY "Compile the libraries and test programs in batches (unity builds)" ON)
set(SD_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")

function(sd_unity target)
  if(SD_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${SD_UNITY_BATCH})
    # Every file of a batch counts as included, so GCC would warn about each class that uses a type of
    # the file's anonymous namespace.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# sd_add_library(NAME DIR [DEPS ...] [PRIVATE_DEPS ...])
# Builds every .c/.cpp below DIR into a static library; an empty folder gives an interface library.
function(sd_add_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.c" "${dir}/*.cpp")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
    target_compile_options(${name} PRIVATE ${SD_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    sd_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY SD_ENGINE_LIBRARIES ${name})
endfunction()

# sd_add_test_dir(DIR [LABELS ...] [LINKS ...] [EXCLUDE subfolder ...] [TIMEOUT seconds])
# Builds every .cpp in tests/DIR into one GoogleTest program test_<dir> linked against LINKS (default:
# the whole engine). The sanitizer build of the `formats` programs compiles only what they link.
# The label `formats` marks readers of untrusted files: they also run under the sanitizers. TIMEOUT is
# each of its tests' ctest time-out (ctest's own 1500 s where not given).
function(sd_add_test_dir dir)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;LINKS;EXCLUDE" ${ARGN})
  if(NOT ARG_LINKS)
    set(ARG_LINKS sd_engine)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
  # A `formats` or `slow` subfolder below DIR is a program of its own; a `helpers` subfolder holds programs
  # the tests run.
  list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/(.*/)?(formats|helpers|slow)/")
  # Subfolders that are programs of their own.
  foreach(sub IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${sub}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname "test_${dir}")
  add_executable(${tname} ${srcs})
  # In a Release build the test code itself is compiled at -O2, in three quarters of the time -O3 takes;
  # what it tests keeps -O3.
  # The application's tests compute nothing heavy: -O1 is enough for them.
  if(dir MATCHES "^app(/|$)")
    target_compile_options(${tname} PRIVATE ${SD_WARNINGS} $<$<CONFIG:Release>:-O1>)
  else()
    target_compile_options(${tname} PRIVATE ${SD_WARNINGS} $<$<CONFIG:Release>:-O2>)
  endif()
  target_include_directories(${tname} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${tname} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  sd_unity(${tname})
  target_compile_definitions(${tname} PRIVATE
    SD_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    SD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    SD_VOCAB_DIR="${SD_VOCAB_DIR}")
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  if(ARG_TIMEOUT)
    gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}")  # before the labels: a list of them ends the pairs
  else()
    gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}")
  endif()
  if("formats" IN_LIST labels)
    add_dependencies(sd_format_tests ${tname})
  endif()
endfunction()
