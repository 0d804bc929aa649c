#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A staged install (DESTDIR, as cpack makes one) of the plugin over a root
# that holds Qt's own plugin for DebugMessages: the stock file stays where it
# is, byte for byte, and nothing is diverted; that is the package's to do when
# it is installed. Once with dpkg told that root, where a package owns the
# file, and once with the machine's own stock path holding it, unowned.
#
# It runs in a mount namespace of its own, where empty folders cover Qt's
# folder and dpkg's database: whatever the install does, it never reaches
# this machine's. Mounting needs root; without it, it is skipped (status 77).
set -euo pipefail
build=$1 standin=$2 plugin_dir=$3 stock=$4 diverted=$5

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: covering the machine's Qt folder for the install needs root"
    exit 77
fi
if [ -z "${DEBUGMESSAGES_STAGED_COVERED:-}" ]; then
    exec unshare --mount --propagation private \
        env DEBUGMESSAGES_STAGED_COVERED=1 "$0" "$@"
fi
fail() { echo "FAIL: $*"; exit 1; }

# The folder that holds Qt's plugins and the diverted one.
qt_dir=${diverted%/*/*}
case $plugin_dir/ in "$qt_dir"/*) ;; *) fail "$plugin_dir is not inside $qt_dir" ;; esac
mount -t tmpfs debugmessages-test "$qt_dir"
mount -t tmpfs debugmessages-test /var/lib/dpkg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A root of dpkg's own, where a stand-in for Qt's qmltooling package owns
# the stock path.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
stage=$work/stage
mkdir -p "$stage/DEBIAN" "$stage$plugin_dir"
{ cat "$standin"; printf 'stand-in'; } >"$stage$stock"
cat >"$stage/DEBIAN/control" <<CONTROL
Package: debugmessages-test-qmltooling
Version: 1
Architecture: all
Maintainer: DebugMessages tests <tests@localhost>
Description: stand-in for Qt's qmltooling plugins, owning the stock path
CONTROL
dpkg-deb --root-owner-group -b "$stage" "$work/qt.deb" >/dev/null
# This machine's dpkg filter keeps Qt's plugins off its own root
# (scripts/setup); the throwaway root is a user's machine.
dpkg --root="$root" --force-script-chrootless --log=/dev/null --path-include="$plugin_dir/*" \
    -i "$work/qt.deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }

staged_install() { # CASE, with the environment given
    env "$@" cmake --install "$build" --component plugin >"$work/install.log" 2>&1 ||
        { cat "$work/install.log"; fail "${case}: the staged install failed"; }
}
stays() { # CASE ROOT: the stock file under ROOT as it was, and ours staged
    cmp -s "${2%/}$stock" "$stage$stock" || fail "$1: the stock file is not where it was, as it was"
    [ ! -e "${2%/}$diverted" ] || fail "$1: the stock file was diverted"
    [ -z "$(dpkg-divert --root "$2" --list)" ] || fail "$1: diversions: $(dpkg-divert --root "$2" --list)"
    [ -f "$root$plugin_dir/libqmldbg_debugmessages.so" ] || fail "$1: ours was not staged"
}

case="dpkg told the root"
staged_install DESTDIR="$root" DPKG_ROOT="$root"
stays "$case" "$root"
[ -z "$(ls -A "$qt_dir")" ] || fail "$case: the install wrote into $qt_dir"

case="the machine's own stock file"
rm -rf "${root:?}$plugin_dir/libqmldbg_debugmessages.so"
mkdir -p "$plugin_dir"
cp "$stage$stock" "$stock"
staged_install DESTDIR="$root"
stays "$case" /
echo "the stock file stays where it is under a staged install"
