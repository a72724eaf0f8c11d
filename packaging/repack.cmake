# Run by cpack after packing (CPACK_POST_BUILD_SCRIPTS): packs each package again with dpkg-deb, so
# that the same tree gives the same bytes at any umask.
#  - CPack makes its staging folders, and mkdir masks even the modes CMake asks for, under the
#    umask: at umask 077 every folder of the package is rwx------. Here every folder is made
#    rwxr-xr-x and every file rw-r--r--, or rwxr-xr-x when it is executable, as Debian packs them.
#  - CPack's ar writer gives the members of the .deb the umask's modes too (rw-rw-r-- at 002);
#    dpkg-deb writes rw-r--r-- whatever the umask.
#  - CPack gives a package that holds a shared library maintainer scripts that call ldconfig,
#    which Debian has replaced by dpkg's ldconfig trigger (packaging/libqz/triggers): the library's
#    package is packed without them.
# Every file keeps its time stamp; dpkg-deb takes SOURCE_DATE_EPOCH for the rest.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name "${package}" NAME)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(name MATCHES "^libqz[0-9]+_")
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  endif()
  # u=rwX,go=rX: folders and executable files rwxr-xr-x, the other files rw-r--r--.
  execute_process(COMMAND chmod -R u=rwX,go=rX "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
