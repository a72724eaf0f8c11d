# Run by cpack after packing (CPACK_POST_BUILD_SCRIPTS). CPack gives a package that holds a shared
# library maintainer scripts that call ldconfig, which Debian has replaced by dpkg's ldconfig
# trigger (packaging/libqz/triggers). This packs the library's package again without them, with
# dpkg-deb, keeping every file, its mode and its time stamp, and SOURCE_DATE_EPOCH for the rest.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  if(NOT name MATCHES "^libqz[0-9]+_.*\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  # The folders of the tree were made under the umask; the packed ones are rwxr-xr-x.
  execute_process(COMMAND chmod 0755 "${tree}" "${tree}/DEBIAN" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
