# Debian's build flags (dpkg-buildflags), with every hardening feature:
# stack protection, fortified C library calls, format checks, read-only
# relocations bound at start-up. The package presets turn them on
# (VELLORA_DEB_BUILD_FLAGS), so that the binaries in the package are built
# as Debian builds its own. The optimisation level of the build type still
# decides, as its flags come after these.
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind IN ITEMS CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
string(APPEND CMAKE_CXX_FLAGS " ${deb_CPPFLAGS} ${deb_CXXFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${deb_LDFLAGS}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${deb_LDFLAGS}")
string(APPEND CMAKE_MODULE_LINKER_FLAGS " ${deb_LDFLAGS}")
message(STATUS "Debian build flags: ${deb_CPPFLAGS} ${deb_CXXFLAGS}; linker: ${deb_LDFLAGS}")
