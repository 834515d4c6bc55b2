# Small helpers shared by every module's CMakeLists.txt.

# Where vendrel_proto (proto/CMakeLists.txt) writes generated code, for every
# folder that calls it.
set(VENDREL_PROTO_GEN ${PROJECT_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${VENDREL_PROTO_GEN})

# Warnings for our own code; generated code (protobuf, idlc) does not use this.
function(vendrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VENDREL_SANITIZE)
    # The sanitizers' instrumentation makes GCC 12's flow analysis report
    # uninitialised values inside the standard library that are not there.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(VENDREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vendrel_library(name SOURCES ... [DEPS ...]): one static library per module.
# Headers are included by their path from the project root ("common/error.h").
function(vendrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  vendrel_warnings(${name})
endfunction()

# vendrel_executable(name SOURCES ... [DEPS ...])
function(vendrel_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  vendrel_warnings(${name})
endfunction()

# vendrel_test(name SOURCES ... [DEPS ...] [PROPERTIES ...]): one GoogleTest
# executable, its cases registered with CTest one by one. PROPERTIES are set on
# every discovered case (RESOURCE_LOCK, TIMEOUT, ...).
function(vendrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  vendrel_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VENDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VENDREL_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  if(NOT ARG_PROPERTIES)
    set(ARG_PROPERTIES TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${ARG_PROPERTIES})
endfunction()

# Adds each named subdirectory that has a CMakeLists.txt; with no names, every
# immediate subdirectory that has one. Lets modules arrive one by one.
function(vendrel_add_subdirs)
  set(dirs ${ARGN})
  if(NOT dirs)
    file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    set(dirs ${children})
  endif()
  foreach(dir ${dirs})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
