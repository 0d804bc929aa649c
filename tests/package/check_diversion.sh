#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs the plugin's real package into throwaway roots (dpkg --root, with
# the maintainer scripts run outside a chroot and told the root through
# DPKG_ROOT), where a stand-in for Qt's qmltooling package owns the stock
# path of Qt's own plugin for DebugMessages, and checks that the stock file
# is diverted out of the loader's way, that ours then serves a host
# application, that Qt's package upgraded meanwhile puts its file at the
# diverted place, and that removing ours puts the file back byte for byte
# and leaves no diversion. Also: no stock file at all, a reinstall and an
# upgrade of ours, an upgrade from a version of ours that did not divert,
# installs and upgrades that dpkg aborts while it unpacks ours, purging, and our
# CMake install's own diversion taken over.
#
# dpkg installs files as their owners, so this needs root; without it, it
# says so and is skipped (status 77).
set -euo pipefail
packages=$1 standin=$2 host=$3 qt_major=$4 plugin_dir=$5 diverted=$6 source=$7

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing packages into a throwaway root needs root (dpkg sets the files' owners)"
    exit 77
fi
work=$(mktemp -d)
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

ours=$(ls "$packages"/debugmessages-qt"$qt_major"_*.deb)
package=debugmessages-qt$qt_major
stock=$plugin_dir/libqmldbg_messages.so
qt_version=$(dpkg-deb -f "$ours" Depends | grep -o 'libqt[0-9]qml[0-9] (>= [^)]*)' | grep -o '[0-9.]*)' | tr -d ')')
[ -n "$qt_version" ] || fail "no Qt version in the package's Depends"

# Qt's qmltooling package as a stand-in: it provides the Qt libraries that our
# package depends on, and, unless told "without", owns the stock path, holding
# the stand-in plugin with a tail that tells its versions apart.
qt_package() { # VERSION [without]
    local stage=$work/stage-$1${2:-}
    mkdir -p "$stage/DEBIAN"
    if [ "${2:-}" != without ]; then
        mkdir -p "$stage$plugin_dir"
        { cat "$standin"; printf 'stand-in %s' "$1"; } >"$stage$stock"
    fi
    local provides
    provides=$(dpkg-deb -f "$ours" Depends | tr ',' '\n' | grep -o 'libqt[a-z0-9]*' | sort -u |
               sed "s/$/ (= $qt_version)/" | paste -sd, | sed 's/,/, /g')
    cat >"$stage/DEBIAN/control" <<CONTROL
Package: qt$qt_major-qmltooling-plugins
Version: $qt_version-$1
Architecture: $(dpkg --print-architecture)
Maintainer: DebugMessages tests <tests@localhost>
Provides: $provides
Description: stand-in for Qt's qmltooling plugins, owning the stock path
CONTROL
    dpkg-deb --root-owner-group -b "$stage" "$work/qt-$1${2:-}.deb" >/dev/null
    echo "$work/qt-$1${2:-}.deb"
}

new_root() {
    root=$work/root-$1
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
    : >"$root/var/lib/dpkg/status"
    : >"$root/var/lib/dpkg/available"
}
# This machine's dpkg filter keeps Qt's plugins other than the connector off
# its own root (scripts/setup); the throwaway roots are a user's machine.
in_root() { dpkg --root="$root" --force-script-chrootless --log=/dev/null \
                --path-include="$plugin_dir/*" "$@" >>"$work/dpkg.log" 2>&1 ||
                { cat "$work/dpkg.log"; fail "dpkg $*"; }; }
# dpkg must refuse this one.
in_root_fails() { if dpkg --root="$root" --force-script-chrootless --log=/dev/null \
                      --path-include="$plugin_dir/*" "$@" >>"$work/dpkg.log" 2>&1; then
                      fail "dpkg $* succeeded"; fi; }
diversions() { dpkg-divert --root "$root" --list | grep -F "$stock" || true; }
expect_diverted_by_ours() { # the bytes expected at the diverted place
    [ ! -e "$root$stock" ] || fail "$1: the stock file is still in the plugin folder"
    cmp -s "$root$diverted" "$2" || fail "$1: the diverted file is not Qt's package's"
    [ "$(diversions)" = "diversion of $stock to $diverted by $package" ] ||
        fail "$1: diversions are: $(diversions)"
}
expect_restored() { # the bytes expected back at the stock place
    cmp -s "$root$stock" "$2" || fail "$1: the stock file is not back as it was"
    [ -z "$(diversions)" ] || fail "$1: a diversion is left: $(diversions)"
    [ ! -e "$root${diverted%/*}" ] || fail "$1: the diverted folder is left"
}
# Which library serves DebugMessages in a host whose plugin path is the root's
# Qt plugin folder (searched before the machine's own, which has the connector).
serving() {
    echo | QT_PLUGIN_PATH="$root${plugin_dir%/*}" timeout 30 "$host" \
        -qmljsdebugger=file:"$work/no-client",services:DebugMessages 2>/dev/null |
        sed -n 's/^PLUGIN //p'
}

# Ours again, as VERSION, "without" its maintainer scripts (as before it
# diverted anything) or "conflicting": with a file that another package
# owns, so that dpkg aborts as it unpacks it.
repack() { # VERSION [without|conflicting]
    local tree=$work/tree-$1${2:-}
    dpkg-deb -R "$ours" "$tree"
    sed -i "s/^Version: .*/Version: $1/" "$tree/DEBIAN/control"
    case ${2:-} in
    without) rm "$tree/DEBIAN/postinst" "$tree/DEBIAN/postrm" ;;
    conflicting) echo ours >"$tree$plugin_dir/libqmldbg_conflict.so" ;;
    esac
    dpkg-deb --root-owner-group -b "$tree" "$work/ours-$1${2:-}.deb" >/dev/null
    echo "$work/ours-$1${2:-}.deb"
}
blocker() {
    local stage=$work/stage-blocker
    mkdir -p "$stage/DEBIAN" "$stage$plugin_dir"
    echo blocker >"$stage$plugin_dir/libqmldbg_conflict.so"
    cat >"$stage/DEBIAN/control" <<CONTROL
Package: debugmessages-test-blocker
Version: 1
Architecture: all
Maintainer: DebugMessages tests <tests@localhost>
Description: owns a file that a package of ours also holds, so that dpkg aborts
CONTROL
    dpkg-deb --root-owner-group -b "$stage" "$work/blocker.deb" >/dev/null
    echo "$work/blocker.deb"
}

qt1=$(qt_package 1)
qt2=$(qt_package 2)
version=$(dpkg-deb -f "$ours" Version)
old=$(repack 0.9 without)
conflicting=$(repack "$version.2" conflicting)
blocks=$(blocker)

new_root stock
in_root -i "$qt1"
[ "$(serving)" = "$root$stock" ] || fail "before ours, the stand-in does not serve: $(serving)"
in_root -i "$ours"
expect_diverted_by_ours "install" "$work/stage-1$stock"
[ "$(serving)" = "$root$plugin_dir/libqmldbg_debugmessages.so" ] || fail "ours does not serve: $(serving)"
in_root -i "$ours"
expect_diverted_by_ours "reinstall" "$work/stage-1$stock"
dpkg-deb -R "$ours" "$work/upgrade"
sed -i 's/^Version: .*/&.1/' "$work/upgrade/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/upgrade" "$work/ours-upgrade.deb" >/dev/null
in_root -i "$work/ours-upgrade.deb"
expect_diverted_by_ours "upgrade of ours" "$work/stage-1$stock"
in_root -i "$qt2"
expect_diverted_by_ours "upgrade of Qt's package" "$work/stage-2$stock"
in_root -r "$package"
expect_restored "removal" "$work/stage-2$stock"
in_root -P "$package"
expect_restored "purge after removal" "$work/stage-2$stock"
[ "$(serving)" = "$root$stock" ] || fail "after removal, the stand-in does not serve: $(serving)"

new_root without
in_root -i "$(qt_package 1 without)"
in_root -i "$ours"
[ "$(diversions)" = "diversion of $stock to $diverted by $package" ] ||
    fail "install without a stock file: diversions are: $(diversions)"
in_root -i "$qt1"
expect_diverted_by_ours "Qt's file installed after ours" "$work/stage-1$stock"
in_root -P "$package"
expect_restored "purge" "$work/stage-1$stock"

# A version of ours from before the diversion leaves Qt's file in place; the
# upgrade to this one must move it out of the way.
new_root upgrade-from-old
in_root -i "$qt1"
in_root -i "$old"
[ -z "$(diversions)" ] && cmp -s "$root$stock" "$work/stage-1$stock" ||
    fail "the version without the diversion moved the stock file: $(diversions)"
in_root -i "$ours"
expect_diverted_by_ours "upgrade from a version that did not divert" "$work/stage-1$stock"

# dpkg aborts as it unpacks ours: the stock file is where it was before.
new_root aborted-install
in_root -i "$qt1"
in_root -i "$blocks"
in_root_fails -i "$conflicting"
expect_restored "aborted install" "$work/stage-1$stock"
new_root aborted-upgrade-from-old
in_root -i "$qt1"
in_root -i "$old"
in_root -i "$blocks"
in_root_fails -i "$conflicting"
expect_restored "aborted upgrade from a version that did not divert" "$work/stage-1$stock"
new_root aborted-upgrade
in_root -i "$qt1"
in_root -i "$ours"
in_root -i "$blocks"
in_root_fails -i "$conflicting"
expect_diverted_by_ours "aborted upgrade of ours" "$work/stage-1$stock"

# Our CMake install diverts the file itself, as a local diversion; the
# package then takes that diversion over, so removing it puts the file back.
new_root cmake
in_root -i "$qt1"
DPKG_ROOT=$root cmake -Dstock="$stock" -Ddiverted="$diverted" \
    -P "$source/cmake/StockPluginAside.cmake" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "the CMake install did not divert the stock file"; }
[ "$(diversions)" = "local diversion of $stock to $diverted" ] ||
    fail "after the CMake install, diversions are: $(diversions)"
in_root -i "$ours"
expect_diverted_by_ours "install over the CMake install's diversion" "$work/stage-1$stock"
in_root -r "$package"
expect_restored "removal after the CMake install" "$work/stage-1$stock"

# Where no package owns the file, the CMake install ends with what to do.
mkdir -p "$work/selfbuilt"
cp "$standin" "$work/selfbuilt/libqmldbg_messages.so"
if cmake -Dstock="$work/selfbuilt/libqmldbg_messages.so" -Ddiverted="$work/aside/libqmldbg_messages.so" \
        -P "$source/cmake/StockPluginAside.cmake" >"$work/cmake.log" 2>&1; then
    fail "the CMake install accepted Qt's own plugin beside ours"
fi
grep -qF "mv $work/selfbuilt/libqmldbg_messages.so $work/aside/" "$work/cmake.log" ||
    { cat "$work/cmake.log"; fail "the CMake install did not say how to move the stock file"; }
echo "$package: Qt's own plugin diverted and put back in every case; ours serves while installed"
