#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the Debian package from the build folder, unpacks it into a
# scratch root and checks what it holds: the plugin in Qt's plugin
# directory, qtlogcat and its manual page under /usr, a qtlogcat that runs
# from there; and that --help, the manual page and the README name the same
# options and exit statuses.
set -euo pipefail
build=$1 plugin_dir=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
dpkg-deb -x "$deb" "$work/root"

fail() { echo "FAIL: $*"; exit 1; }
for file in "$plugin_dir/libqmldbg_debugmessages.so" /usr/bin/qtlogcat \
            /usr/share/man/man1/qtlogcat.1.gz; do
    [ -f "$work/root$file" ] || fail "the package lacks $file"
done
extra=$(cd "$work/root" && find . -type f | sort | grep -v -e qmldbg_debugmessages.so \
            -e usr/bin/qtlogcat -e qtlogcat.1.gz || true)
[ -z "$extra" ] || fail "the package holds more than it should: $extra"
dpkg-deb -f "$deb" Package | grep -qx 'debugmessages-qt5' || fail "unexpected package name"
dpkg-deb -f "$deb" Depends | grep -q 'qt5-qmltooling-plugins' || fail "no dependency on the connector"

help=$("$work/root/usr/bin/qtlogcat" --help) || fail "qtlogcat --help from the package failed"
echo "$help" | grep -q '^Usage: .*qtlogcat \[options\] TARGET' || fail "unexpected --help: $help"

manual=$(zcat "$work/root/usr/share/man/man1/qtlogcat.1.gz" | sed 's/\\-/-/g')
readme=$(cat "$source/README.md")
options=$(echo "$help" | sed -n '/^Options:/,/^Arguments:/p' | grep -o -- '--[a-z-]*' | sort -u)
[ -n "$options" ] || fail "no options found in --help"
for option in $options; do
    grep -q -- "$option" <<<"$manual" || fail "the manual page does not mention $option"
    [ "$option" = --help-all ] || grep -q -- "$option" <<<"$readme" ||
        fail "the README does not mention $option"
done
for status in 0 1 2 3 4 5; do
    grep -q "^\.B $status$" <<<"$manual" || fail "the manual page lacks exit status $status"
    grep -Eq "\($status\)|status (is )?$status " <<<"$readme" || fail "the README lacks exit status $status"
    grep -Eq "(^|[ ;])$status (when|on)" <<<"$help" || fail "--help lacks exit status $status"
done
echo "package $(basename "$deb"): layout, qtlogcat --help and documentation agree"
