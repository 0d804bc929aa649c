# SPDX-License-Identifier: BSD-3-Clause
# `cpack -G DEB` in the build folder makes the plugin's package, named after
# the Qt major version it is built for (debugmessages-qt5, debugmessages-qt6),
# so that both can be installed side by side, and, from one of the two
# builds only (Qt 5's, unless told otherwise), qtlogcat with its manual page,
# which reads applications of either: one qtlogcat package, not two different
# files under one name and version.
if(QT_VERSION_MAJOR EQUAL 5)
    set(_package_qtlogcat ON)
else()
    set(_package_qtlogcat OFF)
endif()
option(DEBUGMESSAGES_PACKAGE_QTLOGCAT "cpack makes the qtlogcat package from this build"
    ${_package_qtlogcat})
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin)
if(DEBUGMESSAGES_PACKAGE_QTLOGCAT)
    list(APPEND CPACK_COMPONENTS_ALL qtlogcat)
endif()
set(CPACK_PACKAGE_NAME debugmessages)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "DebugMessages developers <debugmessages@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The plugin goes to an absolute path, Qt's own plugin directory: staged
# under DESTDIR, never onto the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_STRIP_FILES ON)

if(QT_VERSION_MAJOR EQUAL 5)
    set(_core libqt5core5a)
    set(_network libqt5network5)
    set(_qml libqt5qml5)
else()
    set(_core libqt6core6)
    set(_network libqt6network6)
    set(_qml libqt6qml6)
endif()

set(DEBUGMESSAGES_PLUGIN_PACKAGE "debugmessages-qt${QT_VERSION_MAJOR}")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME "${DEBUGMESSAGES_PLUGIN_PACKAGE}")
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION
    "An application's Qt log, live, on a remote machine (Qt ${QT_VERSION})
A plugin for Qt ${QT_VERSION_MAJOR}'s QML debug connector that sends every log message
of a Qt application to a debugging client such as qtlogcat.
.
Qt's own plugin for the same debug service, libqmldbg_messages.so, would
otherwise compete with this one in the same folder. While this package is
installed, that file is diverted with dpkg-divert to
${DEBUGMESSAGES_DIVERTED_PLUGIN}
where Qt does not load it, and newer versions of Qt's package put theirs
there too; removing this package puts it back. dpkg-divert --list shows it.")
# Maintainer scripts that divert Qt's own plugin for the key, and put it back.
foreach(_script postinst postrm)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${_script}.in
        ${PROJECT_BINARY_DIR}/debian/plugin/${_script} @ONLY)
    list(APPEND _plugin_scripts ${PROJECT_BINARY_DIR}/debian/plugin/${_script})
endforeach()
set(CPACK_DEBIAN_PLUGIN_PACKAGE_CONTROL_EXTRA "${_plugin_scripts}")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The plugin uses Qt's private interfaces, bound to this very Qt release;
# the connector it plugs into comes with Qt's qmltooling plugins.
math(EXPR _next_patch "${QT_VERSION_PATCH} + 1")
set(_next_qt "${QT_VERSION_MAJOR}.${QT_VERSION_MINOR}.${_next_patch}")
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS
    "${_core} (>= ${QT_VERSION}), ${_qml} (>= ${QT_VERSION}), ${_qml} (<< ${_next_qt}), qt${QT_VERSION_MAJOR}-qmltooling-plugins")

set(CPACK_DEBIAN_QTLOGCAT_PACKAGE_NAME qtlogcat)
set(CPACK_COMPONENT_QTLOGCAT_DESCRIPTION
    "A Qt application's log, live, through the QML debug connector
A command-line client for the DebugMessages plugin, for applications of
Qt 5 and Qt 6 alike.")
set(CPACK_DEBIAN_QTLOGCAT_PACKAGE_DEPENDS "${_core} (>= ${QT_VERSION}), ${_network} (>= ${QT_VERSION})")
include(CPack)
