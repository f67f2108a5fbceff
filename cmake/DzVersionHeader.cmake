# Run by the dz_version target (cmake -P): writes OUT, a header defining
# DZ_VERSION, from VERSION and, for a git checkout of SOURCE_DIR itself, the
# commit. A source tarball unpacked inside some other repository is not a
# checkout of its own: the top of the work tree must be SOURCE_DIR.
set(text "${VERSION}")
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" src)
    if(top STREQUAL src)
      execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} describe --always --dirty
                      OUTPUT_VARIABLE described RESULT_VARIABLE rc
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(rc EQUAL 0 AND described)
        set(text "${VERSION} (git ${described})")
      endif()
    endif()
  endif()
endif()
set(content "// Written by cmake/DzVersionHeader.cmake at build time.\n#define DZ_VERSION \"${text}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
