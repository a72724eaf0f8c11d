# Read by cpack when it packs (CPACK_PROJECT_CONFIG_FILE), with the settings of CPackConfig.cmake.

# The time stamps in the package are SOURCE_DATE_EPOCH when it is set, and otherwise the time of
# the last commit, so that packing the same tree twice gives the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_QZ_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE last_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(git_status EQUAL 0 AND last_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${last_commit_time}")
  else()
    message(WARNING "${CPACK_QZ_SOURCE_DIR} is not a git checkout and SOURCE_DATE_EPOCH is not set: "
                    "the package carries the files' own times and is not reproducible")
  endif()
endif()

# The Debian package's dependencies come from dpkg-shlibdeps; without it the package would
# declare none.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(QZ_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT QZ_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is not installed: it works out the package's dependencies "
                        "(apt-get install dpkg-dev)")
  endif()
endif()
