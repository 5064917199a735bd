# Project-wide helpers: one library per source folder, one test program per test folder.

set(SD_WARNINGS -Wall -Wextra)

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
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY SD_ENGINE_LIBRARIES ${name})
endfunction()

# sd_add_test_dir(DIR [LABELS ...] [LINKS ...] [EXCLUDE subfolder ...])
# Builds every .cpp in tests/DIR into one GoogleTest program test_<dir> linked against LINKS (default:
# the whole engine). The sanitizer build of the `formats` programs compiles only what they link.
# The label `formats` marks readers of untrusted files: they also run under the sanitizers.
function(sd_add_test_dir dir)
  cmake_parse_arguments(ARG "" "" "LABELS;LINKS;EXCLUDE" ${ARGN})
  if(NOT ARG_LINKS)
    set(ARG_LINKS sd_engine)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
  # A `formats` subfolder below DIR is a program of its own.
  list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/(.*/)?formats/")
  # Subfolders that are programs of their own.
  foreach(sub IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${sub}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname "test_${dir}")
  add_executable(${tname} ${srcs})
  target_compile_options(${tname} PRIVATE ${SD_WARNINGS})
  target_include_directories(${tname} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${tname} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${tname} PRIVATE
    SD_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    SD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    SD_VOCAB_DIR="${SD_VOCAB_DIR}")
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}")
  if("formats" IN_LIST labels)
    add_dependencies(sd_format_tests ${tname})
  endif()
endfunction()
