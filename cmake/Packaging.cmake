# SPDX-License-Identifier: BSD-3-Clause
# `cpack -G DEB` in the build folder: the plugin into Qt's plugin directory,
# qtlogcat and its manual page under /usr. The package is named after the
# Qt major version it is built for, so that packages for other Qt versions
# can be installed beside it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "debugmessages-qt${Qt5Core_VERSION_MAJOR}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "DebugMessages developers <debugmessages@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "An application's Qt log, live, on a remote machine (Qt ${Qt5Core_VERSION})")
set(CPACK_PACKAGE_DESCRIPTION
    "A plugin for Qt's QML debug connector that sends every log message of a Qt
application to a debugging client, and qtlogcat, a command-line client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The plugin goes to an absolute path, Qt's own plugin directory: staged
# under DESTDIR, never onto the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The plugin uses Qt's private interfaces, bound to this very Qt version;
# the connector it plugs into comes with Qt's qmltooling plugins.
math(EXPR _next_patch "${Qt5Qml_VERSION_PATCH} + 1")
set(_next_qt "${Qt5Qml_VERSION_MAJOR}.${Qt5Qml_VERSION_MINOR}.${_next_patch}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt5core5a (>= ${Qt5Core_VERSION}), libqt5network5 (>= ${Qt5Core_VERSION}), libqt5qml5 (>= ${Qt5Qml_VERSION}), libqt5qml5 (<< ${_next_qt}), qt5-qmltooling-plugins")
set(CPACK_STRIP_FILES ON)
include(CPack)
