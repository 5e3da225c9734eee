# Run by CPack after it has built the Debian package (CPACK_POST_BUILD_SCRIPTS
# in cmake/Packaging.cmake), with CPACK_PACKAGE_FILES naming the packages.
# Mends two fields of the control file that CPack gets wrong, and builds the
# package again from its own files with dpkg-deb:
# - Installed-Size: CPack adds up the files' sizes following symbolic links,
#   so the links in bin/ count their programs a second time. Here it is
#   counted as Debian's own tools count it.
# - Depends: CPack appends the dependencies dpkg-shlibdeps finds to the ones
#   named in Packaging.cmake, so one named in both (qt6-base-abi, which the
#   Qt libraries' own symbols files ask for too) comes twice. Each is kept
#   once, where it first comes (with its version, where one of them has it).

find_program(DPKG_DEB dpkg-deb REQUIRED)

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "[.]deb$")
    continue()
  endif()
  get_filename_component(work "${deb}" DIRECTORY)
  set(work "${work}/control-fixup")
  file(REMOVE_RECURSE "${work}")
  execute_process(COMMAND "${DPKG_DEB}" --raw-extract "${deb}" "${work}" COMMAND_ERROR_IS_FATAL ANY)

  # As dpkg-gencontrol counts it: each regular file's size in KiB, rounded
  # up, and 1 KiB for each folder and link.
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${work}/*")
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^${work}/DEBIAN(/|$)")
      continue()
    elseif(IS_SYMLINK "${entry}" OR IS_DIRECTORY "${entry}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${entry}" size)
      math(EXPR kib "${kib} + (${size} + 1023) / 1024")
    endif()
  endforeach()

  file(READ "${work}/DEBIAN/control" control)
  string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${kib}" control "${control}")
  if(control MATCHES "(^|\n)Depends: ([^\n]*)")
    set(old_depends "${CMAKE_MATCH_2}")
    string(REPLACE ", " ";" depends "${old_depends}")
    list(REMOVE_DUPLICATES depends)
    # A package named both with and without a version keeps the version.
    set(kept)
    foreach(item IN LISTS depends)
      set(versioned OFF)
      foreach(other IN LISTS depends)
        string(FIND "${other}" "${item} (" at)
        if(at EQUAL 0)
          set(versioned ON)
        endif()
      endforeach()
      if(NOT versioned)
        list(APPEND kept "${item}")
      endif()
    endforeach()
    list(JOIN kept ", " new_depends)
    string(REPLACE "Depends: ${old_depends}\n" "Depends: ${new_depends}\n" control "${control}")
  endif()
  file(WRITE "${work}/DEBIAN/control" "${control}")

  execute_process(COMMAND "${DPKG_DEB}" --root-owner-group -Zgzip --build "${work}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()
