# The version text every program prints for --version: the project's
# version, and when the tree is a git checkout the commit it was built from
# (`git describe --always --dirty`). The header is written at every build,
# not only at configure time, so a commit made since is not missed; it is
# rewritten only when its text changes, so only the programs' mains are
# compiled again then.
set(DZ_VERSION_HEADER ${PROJECT_BINARY_DIR}/generated/dz_version.h)
find_package(Git QUIET)
add_custom_target(dz_version
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${DZ_VERSION_HEADER}
          -DVERSION=${PROJECT_VERSION} -DGIT=${GIT_EXECUTABLE}
          -P ${PROJECT_SOURCE_DIR}/cmake/DzVersionHeader.cmake
  BYPRODUCTS ${DZ_VERSION_HEADER}
  VERBATIM)

# dz_program(TARGET): the program's main may #include "dz_version.h", which
# defines DZ_VERSION.
function(dz_program target)
  add_dependencies(${target} dz_version)
  target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated)
endfunction()
