# Helpers shared by every target of the project.

set(TESKA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor)
if(TESKA_FUZZ)
  # The fuzz build's clang: its own warnings differ, and they do not stop it.
  set(TESKA_WARNINGS -Wall -Wextra -Wnon-virtual-dtor)
elseif(TESKA_WERROR)
  list(APPEND TESKA_WARNINGS -Werror)
endif()

set(TESKA_SERVICES_DIR "${CMAKE_BINARY_DIR}/services" CACHE INTERNAL "")
set(TESKA_SERVICES_SCRIPT "${CMAKE_SOURCE_DIR}/scripts/services.sh" CACHE INTERNAL "")
# One display number per build folder, so two builds on one machine never share an X server.
string(MD5 _teska_dir_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_teska_dir_hash}" 0 3 _teska_hex)
math(EXPR TESKA_TEST_DISPLAY "100 + 0x${_teska_hex} % 800" OUTPUT_FORMAT DECIMAL)
set(TESKA_TEST_DISPLAY "${TESKA_TEST_DISPLAY}" CACHE INTERNAL "")

# teska_unity(<target> [<file>...]): with TESKA_UNITY (on by default) the target's files are compiled
# TESKA_UNITY_BATCH at a time as one source. A file spends most of its compile time parsing and
# instantiating the same standard, GoogleTest and library headers as its neighbours, so this cuts a
# build to about a third. Names at file scope (anonymous namespaces included) must then be unique
# within the library or test executable: give a helper a name of its own, or move a shared one into
# a header. The one exception is `kTarget`, a file's own log target, which the unity source renames
# file by file. Files that cannot yet are listed (relative to the calling CMakeLists) and compiled
# on their own.
function(teska_unity target)
  if(NOT TESKA_UNITY)
    return()
  endif()
  set(before [=[
#ifndef TESKA_UNITY_FILE_NAME
#define TESKA_UNITY_FILE_NAME_(a, b) a##_##b
#define TESKA_UNITY_FILE_NAME(a, b) TESKA_UNITY_FILE_NAME_(a, b)
#endif
#define kTarget TESKA_UNITY_FILE_NAME(kTarget, TESKA_UNITY_FILE_ID)]=])
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${TESKA_UNITY_BATCH}
    UNITY_BUILD_UNIQUE_ID TESKA_UNITY_FILE_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kTarget")
  # A type in a file's anonymous namespace is fine; in a unity source GCC takes the included file
  # for a header and warns about it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  foreach(file IN LISTS ARGN)
    set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/${file}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Starts and stops the services the labelled tests need, once per CTest run.
function(teska_service_fixtures)
  foreach(svc pulse jack bus display)
    add_test(NAME services.${svc}.start
      COMMAND "${TESKA_SERVICES_SCRIPT}" start ${svc} "${TESKA_SERVICES_DIR}")
    set_tests_properties(services.${svc}.start PROPERTIES FIXTURES_SETUP ${svc} LABELS service
      ENVIRONMENT "TESKA_TEST_DISPLAY=${TESKA_TEST_DISPLAY}")
    add_test(NAME services.${svc}.stop
      COMMAND "${TESKA_SERVICES_SCRIPT}" stop ${svc} "${TESKA_SERVICES_DIR}")
    set_tests_properties(services.${svc}.stop PROPERTIES FIXTURES_CLEANUP ${svc} LABELS service)
  endforeach()
endfunction()



# teska_library(<name> ALIAS <ns::name> [SOURCES ...] [GLOB <dir>...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A library of ours: includes rooted at libs/, warnings on, C++23.
# GLOB adds every .cpp of the listed folders (relative to the calling CMakeLists), so modules added
# beside each other never edit the same line.
function(teska_library name)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;GLOB;PUBLIC_DEPS;PRIVATE_DEPS;NO_UNITY" ${ARGN})
  set(sources ${ARG_SOURCES})
  foreach(dir IN LISTS ARG_GLOB)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # A library whose modules have not landed yet still links.
    set(empty "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(WRITE "${empty}" "// no modules yet\n")
    set(sources "${empty}")
  endif()
  add_library(${name} STATIC ${sources})
  teska_unity(${name} ${ARG_NO_UNITY})
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${name})
  endif()
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/libs" "${CMAKE_SOURCE_DIR}/apps")
  target_compile_features(${name} PUBLIC cxx_std_23)
  target_compile_options(${name} PRIVATE ${TESKA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# teska_tests(<target> [GLOB <dir>...] [SOURCES ...] DEPS ... [SERVICES pulse|jack|bus|display ...]
#             [NO_UNITY <file>...])
# One GoogleTest executable per library. Its suites are registered with CTest by what they need:
#   every suite not named as below runs alone, one CTest test per test     (label unit)
#     (under TESKA_SANITIZE: all of them in one CTest test per executable)
#   suites named *OnPulse need the private PulseAudio server               (label audio-server)
#   suites named *OnJack need the JACK dummy server                        (label midi-server)
#   suites named *OnBus need the private D-Bus with the mock BlueZ         (label bluetooth-bus)
#   suites named *OnDisplay need the Xvfb display, the PulseAudio server, the JACK server and the
#   private D-Bus with the mock BlueZ                                      (label display)
# List under SERVICES the kinds of suite the executable has; those run as one CTest test per kind,
# one after the other inside it, with their servers started around them.
# The test main derives PULSE_SERVER, DISPLAY and the rest from TESKA_SERVICES_DIR.
#
# The test files are compiled a few at a time as one source (teska_unity); a file that cannot yet
# is listed under NO_UNITY. A helper shared by test files goes into a header under tests/support or
# the library's tests folder.
function(teska_tests target)
  if(TESKA_FUZZ)
    # The fuzz build has no GoogleTest built with libc++.
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;GLOB;DEPS;SERVICES;NO_UNITY" ${ARGN})
  set(sources ${ARG_SOURCES})
  foreach(dir IN LISTS ARG_GLOB)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  # A file named in SOURCES and found again by GLOB keeps its place in SOURCES (tests run in the
  # order their files are linked).
  list(REMOVE_DUPLICATES sources)
  if(NOT sources)
    return()
  endif()
  add_executable(${target} ${sources})
  teska_unity(${target} ${ARG_NO_UNITY})
  target_compile_options(${target} PRIVATE ${TESKA_WARNINGS})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/libs" "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} teska_testing_main teska_testing GTest::gtest GTest::gmock)

  set(unit_filter "-*OnPulse.*:*OnJack.*:*OnBus.*:*OnDisplay.*")
  if(TESKA_SANITIZE)
    # Under the sanitizers a process takes a third of a second just to start, which over hundreds
    # of tests is most of the run: there the unit tests of an executable run in one process.
    add_test(NAME ${target}.unit COMMAND ${target} --gtest_filter=${unit_filter})
    set_tests_properties(${target}.unit PROPERTIES
      LABELS unit TIMEOUT 900 ENVIRONMENT "TESKA_SERVICES_DIR=${TESKA_SERVICES_DIR}")
  else()
    gtest_discover_tests(${target}
      TEST_FILTER "${unit_filter}"
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT "TESKA_SERVICES_DIR=${TESKA_SERVICES_DIR}")
  endif()

  set(label_pulse audio-server)
  set(label_jack midi-server)
  set(label_bus bluetooth-bus)
  set(label_display display)
  set(suite_pulse OnPulse)
  set(suite_jack OnJack)
  set(suite_bus OnBus)
  set(suite_display OnDisplay)
  foreach(svc IN LISTS ARG_SERVICES)
    if(NOT DEFINED label_${svc})
      message(FATAL_ERROR "teska_tests(${target}): unknown service ${svc}")
    endif()
    # The display's programs play through the one PulseAudio server too: they take its lock, so
    # that no other suite records a sink they are playing to. They find their MIDI controllers on
    # the JACK server and their Bluetooth devices on the mock BlueZ, as a program on a desktop would.
    set(fixtures ${svc})
    if(svc STREQUAL "display")
      list(APPEND fixtures pulse jack bus)
    endif()
    # A busy machine can stall one of these tests: when some fail, the test main runs the failed
    # ones alone once more, in a new process (TESKA_RERUN_FAILED).
    # The program's journeys run one after another in one test: on two cores, with their failed
    # ones run again, they take longer than any other suite.
    set(timeout 900)
    if(svc STREQUAL "display")
      set(timeout 2400)
    endif()
    add_test(NAME ${target}.${svc} COMMAND ${target} --gtest_filter=*${suite_${svc}}.*)
    set_tests_properties(${target}.${svc} PROPERTIES
      LABELS ${label_${svc}}
      FIXTURES_REQUIRED "${fixtures}"
      RESOURCE_LOCK "${fixtures}"
      TIMEOUT ${timeout}
      ENVIRONMENT "TESKA_SERVICES_DIR=${TESKA_SERVICES_DIR};TESKA_RERUN_FAILED=1")
  endforeach()
endfunction()
