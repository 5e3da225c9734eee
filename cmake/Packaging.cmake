# The Debian package: the "package" presets build it with the prefix /usr
# (cmake --preset package && cmake --build --preset package &&
# cpack --preset package). Library dependencies come from the binaries
# (dpkg-shlibdeps); the fonts the cards are drawn with, which no binary
# links, are named below. The binaries are built with Debian's hardened
# flags (cmake/DebianBuildFlags.cmake, on in the package presets).

# The fonts the cards are drawn with. The default card needs only the Song
# faces and DejaVu; the faces of other scripts, of the rarer Han characters
# and the colour emoji are recommended: without them such characters are
# drawn from whatever face has them, or as empty boxes, and nothing is said.
set(VELLORA_REQUIRED_FONTS fontconfig fonts-arphic-uming fonts-arphic-gbsn00lp fonts-dejavu-core)
set(VELLORA_RECOMMENDED_FONTS fonts-noto-core fonts-nanum fonts-noto-color-emoji
    fonts-hanazono fonts-babelstone-han)

# Every "fonts-*" package of scripts/setup.sh, and fontconfig, must be one
# or the other, so that a face added there is not forgotten here.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/setup.sh setup_lines)
set(font_packages)
foreach(line IN LISTS setup_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(REGEX MATCHALL "(^|[ \t])(fonts-[a-z0-9.+-]+|fontconfig)" words "${line}")
  foreach(word IN LISTS words)
    string(STRIP "${word}" word)
    list(APPEND font_packages ${word})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES font_packages)
set(placed_fonts ${VELLORA_REQUIRED_FONTS} ${VELLORA_RECOMMENDED_FONTS})
foreach(font IN LISTS font_packages)
  if(NOT font IN_LIST placed_fonts)
    message(FATAL_ERROR "scripts/setup.sh installs ${font}: make it a dependency or a "
                        "recommendation of the package in cmake/Packaging.cmake")
  endif()
endforeach()
list(JOIN VELLORA_REQUIRED_FONTS ", " font_depends)
list(JOIN VELLORA_RECOMMENDED_FONTS ", " font_recommends)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellora)
set(CPACK_PACKAGE_VENDOR "Vellora")
set(CPACK_PACKAGE_CONTACT "${VELLORA_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "signature card maker with an avatar, a nickname and free text")
# Lines of at most 80 characters, as Debian's control files want them.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Vellora draws a rounded signature card with an avatar tile, a nickname,\n"
  "a signature line, the date and time in a light header band and wrapped\n"
  "free text below, shows it in a preview and saves it as a BMP or PNG\n"
  "picture or copies it to the clipboard. Its interface is Chinese.\n"
  "\n"
  "The command-line renderer vellora-card draws the same cards without a\n"
  "window, one at a time or many from JSON Lines.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The platform plugins (xcb for the window, offscreen for vellora-card) are
# loaded at run time, as are the fonts and the HEIF and JPEG XL decoders
# (opened on first use, so shlibdeps does not see them); Wayland and the
# toolkit's Chinese texts are welcome but not needed. The text layout
# reads Qt's private text engine, whose layout may change with any Qt
# release, so the package needs the very Qt it was built with.
# vellora-card opens the card server's HTTP library when serving starts,
# which shlibdeps does not see either, and the picture reader opens
# libtiff, libwebp, giflib and lcms2 on the first picture that needs them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, qt6-base-abi (= ${Qt6_VERSION}), libheif1, libjxl0.7, libmicrohttpd12, libtiff6, libwebp7, libwebpdemux2, libgif7, liblcms2-2, ${font_depends}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "${font_recommends}, qt6-wayland, qt6-translations-l10n")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELLORA_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Installed-Size and Depends, mended once the package is built (see there).
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianControlFixup.cmake)
include(CPack)

# The card server's systemd unit, installed disabled (nothing enables it).
# tests/CMakeLists.txt checks a copy that names the built program.
set(VELLORA_CARD_PATH ${CMAKE_INSTALL_PREFIX}/${VELLORA_PROGRAM_DIR}/vellora-card)
configure_file(${PROJECT_SOURCE_DIR}/res/vellora-card-server.service
               ${PROJECT_BINARY_DIR}/vellora-card-server.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vellora-card-server.service DESTINATION lib/systemd/system)
