# device_shared_library(<name> SOURCES ... [LINK ...] [VERSION v] [SOVERSION n]
#                       [DESCRIPTION text])
#   <name>_obj : PIC object library with hidden visibility, linked by the tests
#   <name>     : the shared library built from those objects, with a SOVERSION,
#                installed with a CMake package (door_device::<name>) and a
#                pkg-config file of the library's version
# Public headers are included by path from the repository root.
function(device_shared_library name)
  cmake_parse_arguments(ARG "" "VERSION;SOVERSION;DESCRIPTION" "SOURCES;LINK" ${ARGN})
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
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION "${name} library of the door device")
  endif()
  _device_package(${name} ${ARG_VERSION} "${ARG_DESCRIPTION}" Threads::Threads ${ARG_LINK})
endfunction()

# How an installed package finds what its library links: the lines of its
# CMake package config, the target a host then links, and the pkg-config
# module of the Debian development package (none for the thread library).
function(_device_package_dependency dep config target module)
  if(dep STREQUAL "Threads::Threads")
    set(c "find_dependency(Threads)")
    set(t Threads::Threads)
    set(m "")
  elseif(dep STREQUAL "SQLite::SQLite3")
    set(c "find_dependency(SQLite3)")
    set(t SQLite::SQLite3)
    set(m sqlite3)
  elseif(dep STREQUAL "dep::cjson")
    set(c "find_dependency(cJSON)")
    set(t cjson)
    set(m libcjson)
  elseif(dep STREQUAL "dep::jsonparser")
    set(snippet ${PROJECT_SOURCE_DIR}/cmake/package/jsonparser.cmake)
    file(READ ${snippet} c)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${snippet})
    set(t door_device::jsonparser)
    set(m json-parser)
  else()
    message(FATAL_ERROR "${dep}: no rule for how an installed package finds it")
  endif()
  set(${config} "${c}" PARENT_SCOPE)
  set(${target} ${t} PARENT_SCOPE)
  set(${module} "${m}" PARENT_SCOPE)
endfunction()

# Installs the shared library <name> with its CMake package (config and
# version files under lib/cmake/<name>) and its pkg-config file.
function(_device_package name version description)
  include(CMakePackageConfigHelpers)
  set(DEVICE_PACKAGE_NAME ${name})
  set(DEVICE_PACKAGE_VERSION ${version})
  set(DEVICE_PACKAGE_DESCRIPTION "${description}")
  string(REGEX MATCH "^[0-9]+" DEVICE_PACKAGE_MAJOR ${version})
  set(DEVICE_PACKAGE_DEPENDENCIES "")
  set(DEVICE_PACKAGE_PC_REQUIRES "")
  foreach(dep ${ARGN})
    _device_package_dependency(${dep} config target module)
    string(APPEND DEVICE_PACKAGE_DEPENDENCIES "${config}\n")
    target_link_libraries(${name} INTERFACE $<INSTALL_INTERFACE:${target}>)
    if(module)
      string(APPEND DEVICE_PACKAGE_PC_REQUIRES " ${module}")
    endif()
  endforeach()
  string(STRIP "${DEVICE_PACKAGE_PC_REQUIRES}" DEVICE_PACKAGE_PC_REQUIRES)

  set(cmakeDir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  set(pcDir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  install(TARGETS ${name} EXPORT ${name}Targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT ${name}Targets NAMESPACE door_device:: DESTINATION ${cmakeDir})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/package)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/Config.cmake.in
    ${out}/${name}Config.cmake INSTALL_DESTINATION ${cmakeDir})
  write_basic_package_version_file(${out}/${name}ConfigVersion.cmake VERSION ${version}
    COMPATIBILITY SameMajorVersion)
  # Relocatable: the prefix is found from where the file lies.
  file(RELATIVE_PATH DEVICE_PACKAGE_PC_PREFIX ${CMAKE_INSTALL_PREFIX}/${pcDir} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" DEVICE_PACKAGE_PC_PREFIX "${DEVICE_PACKAGE_PC_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/library.pc.in ${out}/${name}.pc @ONLY)
  install(FILES ${out}/${name}Config.cmake ${out}/${name}ConfigVersion.cmake DESTINATION ${cmakeDir})
  install(FILES ${out}/${name}.pc DESTINATION ${pcDir})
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

# device_fuzz_coverage(<out-var> <lib>...): under clang, the libraries with
# their code built again for libFuzzer's coverage (-fsanitize=fuzzer-no-link)
# as <lib>_fuzzcov, with the same sources, include directories, definitions
# and options; the project's own libraries they link are rebuilt the same way,
# imported ones are linked as they are. Other compilers get the libraries back.
function(device_fuzz_coverage out)
  set(result)
  foreach(lib ${ARGN})
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      _device_fuzz_twin(${lib} twin)
      list(APPEND result ${twin})
    else()
      list(APPEND result ${lib})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_device_fuzz_twin lib out)
  set(${out} ${lib} PARENT_SCOPE)
  if(NOT TARGET ${lib})
    return()
  endif()
  get_target_property(imported ${lib} IMPORTED)
  get_target_property(aliased ${lib} ALIASED_TARGET)
  get_target_property(type ${lib} TYPE)
  if(imported OR aliased OR NOT type MATCHES "^(STATIC|OBJECT|INTERFACE)_LIBRARY$")
    return()
  endif()
  set(twin ${lib}_fuzzcov)
  set(${out} ${twin} PARENT_SCOPE)
  if(TARGET ${twin})
    return()
  endif()
  if(type STREQUAL "INTERFACE_LIBRARY")
    add_library(${twin} INTERFACE)
    get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
    set(scope INTERFACE)
  else()
    string(REGEX REPLACE "_LIBRARY$" "" kind ${type})
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(sources ${lib} SOURCES)
    set(absolute)
    foreach(src ${sources})
      if(IS_ABSOLUTE ${src} OR src MATCHES "^\\$<")
        list(APPEND absolute ${src})
      else()
        list(APPEND absolute ${dir}/${src})
      endif()
    endforeach()
    add_library(${twin} ${kind} ${absolute})
    foreach(prop INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                 INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS POSITION_INDEPENDENT_CODE
                 CXX_VISIBILITY_PRESET C_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
      get_target_property(value ${lib} ${prop})
      if(NOT value STREQUAL "value-NOTFOUND")
        set_property(TARGET ${twin} PROPERTY ${prop} "${value}")
      endif()
    endforeach()
    target_compile_options(${twin} PRIVATE -fsanitize=fuzzer-no-link)
    get_target_property(links ${lib} LINK_LIBRARIES)
    set(scope PUBLIC)
  endif()
  set(twinLinks)
  foreach(item ${links})
    if(item MATCHES "^\\$<")
      list(APPEND twinLinks ${item})
    else()
      _device_fuzz_twin(${item} linked)
      list(APPEND twinLinks ${linked})
    endif()
  endforeach()
  if(twinLinks)
    target_link_libraries(${twin} ${scope} ${twinLinks})
  endif()
endfunction()

# device_fuzz_coverage_test(<test> <fuzzer> <label> <regex> [corpus dir...]):
# under clang, a test that a function matching regex was reached (libFuzzer's
# COVERED_FUNC, hits > 0) while the fuzzer loads the corpus directories once.
# A seed that no longer reaches the code fails it, not just a missing build.
function(device_fuzz_coverage_test test fuzzer label regex)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_test(NAME ${test} COMMAND ${fuzzer} -runs=0 -print_coverage=1 ${ARGN})
  set_tests_properties(${test} PROPERTIES LABELS ${label}
    PASS_REGULAR_EXPRESSION "(^|\n)COVERED_FUNC: hits: [1-9][^\n]*${regex}")
endfunction()

# Under clang every fuzzer joins fuzz_all, so one build target makes them all.
function(device_fuzz_register name)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(NOT TARGET fuzz_all)
    add_custom_target(fuzz_all)
  endif()
  add_dependencies(fuzz_all ${name})
endfunction()

# device_fuzz_target(<target> SOURCE <file> LABEL <label> SEEDS <corpus dir>
#                    [DEFINE <macro>] [LINK ...] [CLANG_SOURCES ...] [CLANG_COVER ...]
#                    [CLANG_LINK ...] [COVERS <regex>])
# A libFuzzer target when the compiler is clang, built from SOURCE plus
# CLANG_SOURCES and linked with the CLANG_COVER libraries rebuilt by
# device_fuzz_coverage, so the fuzzer sees the coverage of the code under
# test, and with CLANG_LINK as it is (helpers whose coverage would only
# distract). Otherwise SOURCE is built as a seed-replay program against LINK.
# Either way the seeds under tests/fuzz/corpus/<corpus dir> run as the CTest
# test <SOURCE name>.Seeds; with COVERS, <SOURCE name>.Coverage checks under
# clang that the seeds reach a function matching each regex given (one test
# per regex, numbered .Coverage.1, .2, ... when there are several).
function(device_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;LABEL;SEEDS;DEFINE" "COVERS;LINK;CLANG_SOURCES;CLANG_COVER;CLANG_LINK"
    ${ARGN})
  file(GLOB seeds CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${ARG_SEEDS}/*)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${name} ${ARG_SOURCE} ${ARG_CLANG_SOURCES})
    device_fuzz_coverage(covered ${ARG_CLANG_COVER})
    target_link_libraries(${name} PRIVATE ${covered} ${ARG_CLANG_LINK} Threads::Threads)
    if(ARG_DEFINE)
      target_compile_definitions(${name} PRIVATE ${ARG_DEFINE})
    endif()
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    device_fuzz_register(${name})
  else()
    add_executable(${name} ${ARG_SOURCE})
    target_link_libraries(${name} PRIVATE ${ARG_LINK})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  get_filename_component(test ${ARG_SOURCE} NAME_WE)
  add_test(NAME ${test}.Seeds COMMAND ${name} ${seeds})
  set_tests_properties(${test}.Seeds PROPERTIES LABELS ${ARG_LABEL})
  list(LENGTH ARG_COVERS count)
  set(index 0)
  foreach(regex ${ARG_COVERS})
    math(EXPR index "${index} + 1")
    set(suffix "")
    if(count GREATER 1)
      set(suffix ".${index}")
    endif()
    device_fuzz_coverage_test(${test}.Coverage${suffix} ${name} ${ARG_LABEL} "${regex}"
      ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${ARG_SEEDS})
  endforeach()
  # Built with the suite, so a run of only tests_<label> finds it.
  if(TARGET tests_${ARG_LABEL})
    add_dependencies(tests_${ARG_LABEL} ${name})
  endif()
endfunction()
