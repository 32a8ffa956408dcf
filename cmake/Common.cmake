# One INTERFACE target carries the settings every target of ours shares (zarnex_flags); zarnex_common adds the
# source root as an include folder, for the folders whose headers any of their own may include.
add_library(zarnex_flags INTERFACE)
target_compile_features(zarnex_flags INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(zarnex_flags INTERFACE -Wall -Wextra -Wpedantic -Werror)
# clang checks the lock annotations of server/core/ThreadSafety.h (GUARDED_BY, REQUIRES, ...); gcc has no such
# analysis and ignores them.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(zarnex_flags INTERFACE -Wthread-safety)
  # gcc has no such check, and the tests' tables of raw inputs join literals on purpose (a body followed by a
  # control byte).
  target_compile_options(zarnex_flags INTERFACE -Wno-string-concatenation)
endif()
# gcc 12 at -O2/-O3 reports copies of short std::string values as overlapping memcpy (gcc bug 105651): a
# false -Wrestrict that stops optimised builds of the tests. It stays a warning there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zarnex_flags INTERFACE -Wno-error=restrict)
endif()
target_compile_definitions(zarnex_flags INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CONTEXTLESS_CONNECT QT_NO_KEYWORDS)
if(ZARNEX_SANITIZE)
  target_compile_options(zarnex_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(zarnex_flags INTERFACE -fsanitize=address,undefined)
endif()
add_library(zarnex_common INTERFACE)
target_link_libraries(zarnex_common INTERFACE zarnex_flags)
target_include_directories(zarnex_common INTERFACE ${PROJECT_SOURCE_DIR})

# Gives `target` an include folder of its own that holds only its own headers, each under its path from the
# source root (links into the build tree). A header is then found only by the target itself and by those that
# link it, so an include of a part the target does not link, a lower part reaching up, fails to build.
function(zarnex_own_headers target)
  get_target_property(sources ${target} SOURCES)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${target})
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(s ${sources})
    if(s MATCHES "\\.h$")
      get_filename_component(folder ${root}/${here}/${s} DIRECTORY)
      file(MAKE_DIRECTORY ${folder})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${s} ${root}/${here}/${s} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
endfunction()

# A part of zarnexd: a static library `zarnex_server_NAME` (alias zarnex::server_NAME) of SOURCES that exposes
# only its own headers; PUBLIC are the parts its headers include, PRIVATE those only its sources use.
function(zarnex_server_part name)
  cmake_parse_arguments(P "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(zarnex_server_${name} STATIC ${P_SOURCES})
  add_library(zarnex::server_${name} ALIAS zarnex_server_${name})
  zarnex_own_headers(zarnex_server_${name})
  target_link_libraries(zarnex_server_${name} PUBLIC zarnex_flags ${P_PUBLIC} PRIVATE ${P_PRIVATE})
  # A fuzzing build instruments the server for libFuzzer's coverage (tests/fuzz links the targets).
  if(ZARNEX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(zarnex_server_${name} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    target_link_options(zarnex_server_${name} PUBLIC -fsanitize=address,undefined)
  endif()
  set_property(GLOBAL APPEND PROPERTY ZARNEX_SERVER_PARTS zarnex_server_${name})
endfunction()

# Adds a GoogleTest executable registered with ctest, one test per case.
include(GoogleTest)
function(zarnex_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE zarnex_common ${T_LIBS} GTest::gtest GTest::gmock)
  if(TARGET PkgConfig::HTTPLIB)
    target_link_libraries(${name} PRIVATE PkgConfig::HTTPLIB)
  endif()
  # NO_PRETTY_VALUES: a parameter's name stands in the test's name, not a dump of its bytes.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}:" NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${T_PROPERTIES})
endfunction()
