# The .deb package, built by `cpack -G DEB` in the build folder. Its dependencies are the Debian
# runtime packages of the libraries the programs link (found by dpkg-shlibdeps), plus what they
# use at run time without linking it.

# The licence, with the terms of Duktape, which the window has compiled in.
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" quill_copyright)
set(quill_duktape_copyright "/usr/share/doc/duktape-dev/copyright")
if(EXISTS "${quill_duktape_copyright}")
    file(READ "${quill_duktape_copyright}" duktape_terms)
    string(APPEND quill_copyright "\n\nDuktape, compiled into the window (quillmere), under these "
           "terms, as Debian's duktape-dev states them:\n\n${duktape_terms}")
endif()
file(WRITE "${CMAKE_BINARY_DIR}/copyright.new" "${quill_copyright}")
configure_file("${CMAKE_BINARY_DIR}/copyright.new" "${CMAKE_BINARY_DIR}/copyright" COPYONLY)
install(FILES "${CMAKE_BINARY_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/quillmere")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Quillmere developers")
set(QUILL_PACKAGE_MAINTAINER "The Quillmere developers <maintainers@quillmere.org>" CACHE STRING
    "Maintainer named by the package")
set(CPACK_PACKAGE_CONTACT "${QUILL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "merges the faces of two photographs")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Quillmere puts the face of one photograph on another. It checks each"
    "photograph for a face and shows the merged picture. It brings its own face"
    "service, which runs on loopback only, so the photographs never leave the"
    "computer. The window and its messages are in Chinese.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUILL_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libdlib-data: the landmark model; libqt6svg6: draws the window icon; curl: the launcher's
# check that our own service answers; qt6-translations-l10n: Qt's own texts (file dialog,
# buttons) in Chinese, like the rest of the window.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libdlib-data, libqt6svg6, curl, qt6-translations-l10n")
# The window's texts are Chinese.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
include(CPack)
