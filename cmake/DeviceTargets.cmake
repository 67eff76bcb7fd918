# device_shared_library(<name> SOURCES ... [LINK ...] [HEADERS_DIR dir])
#   <name>_obj : PIC object library with hidden visibility, linked by the tests
#   <name>     : the shared library built from those objects, with a SOVERSION
# Public headers are included by path from the repository root.
function(device_shared_library name)
  cmake_parse_arguments(ARG "" "VERSION;SOVERSION" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_SOVERSION)
    set(ARG_SOVERSION 1)
  endif()
  if(NOT ARG_VERSION)
    set(ARG_VERSION ${ARG_SOVERSION}.0.0)
  endif()
  add_library(${name}_obj OBJECT ${ARG_SOURCES})
  set_target_properties(${name}_obj PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_obj PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_obj PUBLIC Threads::Threads ${ARG_LINK})
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_obj>)
  set_target_properties(${name} PROPERTIES
    VERSION ${ARG_VERSION} SOVERSION ${ARG_SOVERSION}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PRIVATE Threads::Threads ${ARG_LINK})
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# device_install_headers(<subdir> <header>...): public headers under include/<subdir>.
function(device_install_headers subdir)
  install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${subdir})
endfunction()

# device_test(<label> SOURCES ... [LINK ...] [RESOURCE_LOCK name])
# One GoogleTest executable per folder; every test case becomes a CTest test
# labelled <label>. Tests that share fixed IPC keys or device names name a
# RESOURCE_LOCK so that CTest never runs two of them at once.
function(device_test label)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LINK" ${ARGN})
  set(exe tests_${label})
  add_executable(${exe} ${ARG_SOURCES})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${ARG_LINK} GTest::gmock GTest::gtest_main Threads::Threads)
  set(props LABELS ${label} TIMEOUT 300)
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()

# device_fuzz_target(<target> SOURCE <file> LABEL <label> SEEDS <corpus dir>
#                    [DEFINE <macro>] [LINK ...] [CLANG_SOURCES ...] [CLANG_LINK ...])
# A libFuzzer target when the compiler is clang (built from SOURCE plus
# CLANG_SOURCES, so the fuzzer sees their coverage); otherwise SOURCE is built
# as a seed-replay program against LINK. Either way the seeds under
# tests/fuzz/corpus/<corpus dir> run as the CTest test <SOURCE name>.Seeds.
function(device_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;LABEL;SEEDS;DEFINE" "LINK;CLANG_SOURCES;CLANG_LINK" ${ARGN})
  file(GLOB seeds CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${ARG_SEEDS}/*)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${ARG_SOURCE} ${ARG_CLANG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_CLANG_LINK} Threads::Threads)
    if(ARG_DEFINE)
      target_compile_definitions(${name} PRIVATE ${ARG_DEFINE})
    endif()
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${ARG_SOURCE})
    target_link_libraries(${name} PRIVATE ${ARG_LINK})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  get_filename_component(test ${ARG_SOURCE} NAME_WE)
  add_test(NAME ${test}.Seeds COMMAND ${name} ${seeds})
  set_tests_properties(${test}.Seeds PROPERTIES LABELS ${ARG_LABEL})
  # Built with the suite, so a run of only tests_<label> finds it.
  if(TARGET tests_${ARG_LABEL})
    add_dependencies(tests_${ARG_LABEL} ${name})
  endif()
endfunction()
