# One INTERFACE target carries the settings every target of ours shares.
add_library(zarnex_common INTERFACE)
target_compile_features(zarnex_common INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(zarnex_common INTERFACE -Wall -Wextra -Wpedantic -Werror)
# gcc 12 at -O2/-O3 reports copies of short std::string values as overlapping memcpy (gcc bug 105651): a
# false -Wrestrict that stops optimised builds of the tests. It stays a warning there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zarnex_common INTERFACE -Wno-error=restrict)
endif()
target_compile_definitions(zarnex_common INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CONTEXTLESS_CONNECT QT_NO_KEYWORDS)
target_include_directories(zarnex_common INTERFACE ${PROJECT_SOURCE_DIR})
if(ZARNEX_SANITIZE)
  target_compile_options(zarnex_common INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(zarnex_common INTERFACE -fsanitize=address,undefined)
endif()

# Adds a GoogleTest executable registered with ctest, one test per case.
include(GoogleTest)
function(zarnex_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE zarnex_common ${T_LIBS} GTest::gtest GTest::gmock)
  # NO_PRETTY_VALUES: a parameter's name stands in the test's name, not a dump of its bytes.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${name}:" NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${T_PROPERTIES})
endfunction()
