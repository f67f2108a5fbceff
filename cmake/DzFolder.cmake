# dz_folder(NAME DEPS <libs...> [TEST_DEPS <libs...>])
#
# Builds every *.cc of the calling folder, except *_test.cc and *_main.cc,
# into the static library NAME, and every *_test.cc into one test executable
# NAME_tests registered with CTest. Globbing keeps the folder's file list in
# one place: the folder itself.
function(dz_folder name)
  cmake_parse_arguments(DZ "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main)\\.cc$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)

  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${DZ_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${DZ_DEPS})
  endif()

  if(tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${DZ_TEST_DEPS}
                          GTest::gtest GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${name}_tests
      DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 600)
  endif()
endfunction()
