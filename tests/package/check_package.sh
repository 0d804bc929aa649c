#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the Debian packages from the build folder, unpacks them into a
# scratch root and checks what they hold: the plugin, in Qt's plugin
# directory, in a package named after the Qt major version; qtlogcat and its
# manual page under /usr in a package of their own, a qtlogcat that runs from
# there; and that --help, the manual page and the README name the same
# options and exit statuses.
set -euo pipefail
build=$1 plugin_dir=$2 source=$3 qt_major=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
plugin_deb=$(ls "$work"/out/debugmessages-qt"${qt_major}"_*.deb)
tool_deb=$(ls "$work"/out/qtlogcat_*.deb)
fail() { echo "FAIL: $*"; exit 1; }
[ "$(ls "$work"/out/*.deb | wc -l)" -eq 2 ] || fail "expected two packages: $(ls "$work"/out)"

# What a package holds: its files, one a line.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | sed 's|^\.||' | sort; }
[ "$(contents "$plugin_deb")" = "$plugin_dir/libqmldbg_debugmessages.so" ] ||
    fail "the plugin package holds: $(contents "$plugin_deb")"
[ "$(contents "$tool_deb")" = "$(printf '%s\n' /usr/bin/qtlogcat /usr/share/man/man1/qtlogcat.1.gz)" ] ||
    fail "the qtlogcat package holds: $(contents "$tool_deb")"
dpkg-deb -f "$plugin_deb" Depends | grep -q "qt${qt_major}-qmltooling-plugins" ||
    fail "the plugin package does not depend on Qt ${qt_major}'s connector"
for deb in "$plugin_deb" "$tool_deb"; do
    dpkg-deb -x "$deb" "$work/root"
done
[ -f "$work/root$plugin_dir/libqmldbg_debugmessages.so" ] || fail "the plugin did not unpack"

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
# Each short option, in the manual beside its long one as in --help.
echo "$help" | sed -n '/^Options:/,/^Arguments:/p' | grep -oE '^ +-[a-z], --[a-z-]+' |
    while read -r short long; do
        grep -qF -- "${short%,} \", \" $long" <<<"$manual" ||
            fail "the manual page does not give ${short%,} for $long"
    done
for status in 0 1 2 3 4 5; do
    grep -q "^\.B $status$" <<<"$manual" || fail "the manual page lacks exit status $status"
    grep -Eq "\($status\)|status (is )?$status " <<<"$readme" || fail "the README lacks exit status $status"
    grep -Eq "(^|[ ;])$status (when|on)" <<<"$help" || fail "--help lacks exit status $status"
done
echo "packages $(basename "$plugin_deb") and $(basename "$tool_deb"): layout, qtlogcat --help and documentation agree"
