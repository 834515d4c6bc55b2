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

# vendrel_add_subdirs(dir...): adds each named subdirectory. A name without a
# CMakeLists.txt is a configuration error, never skipped: name only the
# folders that exist, and a module that arrives later adds its own name.
function(vendrel_add_subdirs)
  if(NOT ARGN)
    message(FATAL_ERROR "vendrel_add_subdirs: name the subdirectories")
  endif()
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "vendrel_add_subdirs: ${CMAKE_CURRENT_SOURCE_DIR}/${dir} has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()
