# One pybind11-free static library per area folder under src/.  Sources are
# globbed, sub-folders included, so that adding a file never needs an edit here.
include_guard(GLOBAL)

function(kavil_add_area area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${area}/*.cpp")
  set(_target kavil_${area})
  if(_srcs)
    add_library(${_target} STATIC ${_srcs})
    target_include_directories(${_target} PUBLIC "${PROJECT_SOURCE_DIR}/include")
    target_link_libraries(${_target} PUBLIC kavil_flags ${ARG_DEPS})
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE "${PROJECT_SOURCE_DIR}/include")
    target_link_libraries(${_target} INTERFACE kavil_flags ${ARG_DEPS})
  endif()
endfunction()

# One GoogleTest executable per folder under tests/cpp/ (its sub-folders
# included), linked against the area library of the same name (and any extra
# libraries given).
function(kavil_add_cpp_tests area)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/cpp/${area}/*.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(test_${area} ${_srcs})
  target_link_libraries(test_${area} PRIVATE kavil_${area} ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # src/ for the internal headers that only tests reach (test-only hooks).
  target_include_directories(test_${area} PRIVATE "${PROJECT_SOURCE_DIR}/tests/cpp" "${PROJECT_SOURCE_DIR}/src")
  add_test(NAME ${area} COMMAND test_${area} --gtest_brief=1)
  set_tests_properties(${area} PROPERTIES TIMEOUT 900)
endfunction()
