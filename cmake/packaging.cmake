# A Debian package of what `cmake --install` puts in place; its library dependencies are read
# from the executable (dpkg-shlibdeps). Built with `cpack --preset release` after the build.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME aktualizace)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "updater for six related desktop programs")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Brings one of six related desktop programs up to the latest build their maker\n\
publishes on an update server: reads the installed version, asks the server for\n\
the latest one, backs up the program, downloads the new build and its files and\n\
starts it. aktualizace-publish, the maker's tool beside it, makes the signing\n\
key, lays out a release for the update server and checks a server as the\n\
updater sees it.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Aktualizace developers <aktualizace@example.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so no linked library names them: the display's platform plugin; and,
# without which the window still works, a font of Segoe UI's widths, the icon's SVG reader
# and Qt's translations.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-liberation2 | fonts-liberation, libqt6svg6, qt6-translations-l10n")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
