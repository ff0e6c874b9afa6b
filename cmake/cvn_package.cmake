# cvn_package(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Declares the static library cvn_<name> from every .cc file in the calling directory
# (tests excluded) and, when tests are on, one test executable per label from the test files.
#   DEPS          what the package's headers include: linked PUBLIC, so its users compile and
#                 link with them too
#   PRIVATE_DEPS  what only the package's .cc files use: linked PRIVATE
#   TEST_DEPS     what the tests use beyond the package and its DEPS and PRIVATE_DEPS
# The test executables link the package, its PRIVATE_DEPS (tests may use them directly) and
# TEST_DEPS. One test executable per label:
#   <x>_test.cc          label "unit"
#   <x>_<label>_test.cc  label <label>, for label in pg redis docker s3 git e2e browser
# Each test executable is registered through cvn_add_gtest (below) and carries its label, so
# `ctest -L unit` runs only the tests that need no outside service.
set(CVN_TEST_LABELS pg redis docker s3 git e2e browser)

# cvn_add_gtest(<executable> PREFIX <test name prefix> LABEL <label>)
#
# The one way a GoogleTest executable becomes CTest tests; every test executable of the project
# goes through it, so that all of them are found and scheduled alike.
#   - Discovery (running the executable with --gtest_list_tests) happens when ctest starts, not
#     as a step of the build: a build on a busy machine cannot fail on a listing that was slow,
#     and the listing is redone only when the executable changed.
#   - The listing gets 300 s: it needs about 2 s of processor time in the sanitizer build, so on
#     a busy machine it can take far more than the default 5 s (the start-up program's tests,
#     listed on one processor shared with 24 busy loops, took 52 s). The limit only bounds an
#     executable that hangs.
#   - Tests that start builder containers (labels docker and e2e) take turns on the one Docker
#     Engine: run side by side, their copies and removals of the builder's file system starve
#     each other.
function(cvn_add_gtest exe)
  cmake_parse_arguments(ARG "" "PREFIX;LABEL" "" ${ARGN})
  if(NOT ARG_PREFIX OR NOT ARG_LABEL)
    message(FATAL_ERROR "cvn_add_gtest(${exe}): PREFIX and LABEL are required")
  endif()
  set(lock "")
  if(ARG_LABEL STREQUAL "docker" OR ARG_LABEL STREQUAL "e2e")
    set(lock RESOURCE_LOCK dockerd)
  endif()
  gtest_discover_tests(${exe}
    TEST_PREFIX "${ARG_PREFIX}"
    PROPERTIES LABELS ${ARG_LABEL} ${lock}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 300)
endfunction()

function(cvn_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()

  set(target cvn_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    if(ARG_PRIVATE_DEPS)
      message(FATAL_ERROR "cvn_${name}: PRIVATE_DEPS without .cc files to use them")
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(NOT CVN_BUILD_TESTS OR NOT test_sources)
    return()
  endif()

  set(by_label_unit "")
  foreach(label IN LISTS CVN_TEST_LABELS)
    set(by_label_${label} "")
  endforeach()
  foreach(src IN LISTS test_sources)
    set(assigned OFF)
    foreach(label IN LISTS CVN_TEST_LABELS)
      if(src MATCHES "_${label}_test\\.cc$")
        list(APPEND by_label_${label} "${src}")
        set(assigned ON)
      endif()
    endforeach()
    if(NOT assigned)
      list(APPEND by_label_unit "${src}")
    endif()
  endforeach()

  foreach(label IN ITEMS unit ${CVN_TEST_LABELS})
    if(by_label_${label})
      set(exe ${target}_${label}_test)
      add_executable(${exe} ${by_label_${label}})
      target_link_libraries(${exe} PRIVATE ${target} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS}
                                          cvn_testsupport GTest::gmock GTest::gtest_main)
      target_compile_definitions(${exe} PRIVATE
        CVN_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
        CVN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        CVN_BINARY_DIR="${PROJECT_BINARY_DIR}")
      cvn_add_gtest(${exe} PREFIX "${name}." LABEL ${label})
    endif()
  endforeach()
endfunction()

# cvn_embed_files(<target> DIR <dir> OUT <name.cc> HEADER <header> NAMESPACE <ns> TABLE <name>
#                 COUNT <name> WHAT <text> COMMENT <text> [RECURSE])
#
# Adds to <target> a source generated at build time by cmake/embed_files.cmake that carries the
# files of DIR (see that script for the table's form); it is regenerated when an entry of DIR
# changes. RECURSE takes every file below DIR; without it, the entries directly in DIR.
function(cvn_embed_files target)
  cmake_parse_arguments(ARG "RECURSE" "DIR;OUT;HEADER;NAMESPACE;TABLE;COUNT;WHAT;COMMENT" ""
                        ${ARGN})
  set(script "${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake")
  set(recurse "")
  if(ARG_RECURSE)
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${ARG_DIR}/*")
    set(recurse -DRECURSE=ON)
  else()
    file(GLOB inputs CONFIGURE_DEPENDS LIST_DIRECTORIES true "${ARG_DIR}/*")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUT}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DDIR=${ARG_DIR}" "-DOUT=${out}" "-DHEADER=${ARG_HEADER}"
            "-DNAMESPACE=${ARG_NAMESPACE}" "-DTABLE=${ARG_TABLE}" "-DCOUNT=${ARG_COUNT}"
            "-DWHAT=${ARG_WHAT}" ${recurse} -P "${script}"
    DEPENDS ${inputs} "${script}"
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
