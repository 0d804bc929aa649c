#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Unpacks the build's Debian packages into a scratch root and checks what
# they hold: the plugin, in Qt's plugin directory, in a package named after
# the Qt major version, with the maintainer scripts that divert Qt's own
# plugin for the key; from Qt 5's build only, qtlogcat and its manual page
# under /usr in a package of their own, a qtlogcat that runs from there; and
# that --help, the manual page and the README name the same options and exit
# statuses; and that the plugin's package takes only the Qt release it was
# built against.
set -euo pipefail
packages=$1 plugin_dir=$2 source=$3 qt_major=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; exit 1; }
# A pipe into grep reads to its end (no -q): grep -q leaves at the first
# match, and under pipefail a writer that then meets the closed pipe fails
# the check.
plugin_deb=$(ls "$packages"/debugmessages-qt"${qt_major}"_*.deb)
if [ "$qt_major" = 5 ]; then
    tool_deb=$(ls "$packages"/qtlogcat_*.deb)
    [ "$(ls "$packages"/*.deb | wc -l)" -eq 2 ] || fail "expected two packages: $(ls "$packages")"
else
    [ "$(ls "$packages"/*.deb | wc -l)" -eq 1 ] ||
        fail "expected the plugin's package alone, qtlogcat coming from Qt 5's build: $(ls "$packages")"
fi

# What a package holds: its files, one a line.
contents() { dpkg-deb -c "$1" | awk '{print $6}' | grep -v '/$' | sed 's|^\.||' | sort; }
[ "$(contents "$plugin_deb")" = "$plugin_dir/libqmldbg_debugmessages.so" ] ||
    fail "the plugin package holds: $(contents "$plugin_deb")"
dpkg-deb -f "$plugin_deb" Depends | grep "qt${qt_major}-qmltooling-plugins" >/dev/null ||
    fail "the plugin package does not depend on Qt ${qt_major}'s connector"
# The plugin uses Qt's private interfaces: its package takes the Qml library
# that it was built against, and no later release, whose private interfaces
# may differ.
qml_package=libqt${qt_major}qml${qt_major}
meetsQmlRelations() {
    local op bound
    while read -r op bound; do
        dpkg --compare-versions "$1" "$op" "$bound" || return 1
    done < <(dpkg-deb -f "$plugin_deb" Depends | tr ',' '\n' |
        sed -n "s/^ *$qml_package (\([<>=]*\) \(.*\))\$/\1 \2/p")
}
built=$(dpkg-query -W -f='${Version}' "$qml_package")
IFS=. read -r major minor patch <<<"${built%%[+~-]*}"
next_release="$major.$minor.$((patch + 1))"
meetsQmlRelations "$built" || fail "the plugin package refuses the $qml_package it was built against, $built"
! meetsQmlRelations "$next_release" ||
    fail "the plugin package takes $qml_package $next_release, a release it was not built against"
for script in postinst postrm; do
    dpkg-deb --ctrl-tarfile "$plugin_deb" | tar -tvf - | grep -E "^-rwxr-xr-x .* \./$script\$" >/dev/null ||
        fail "the plugin package has no executable $script"
done
dpkg-deb -x "$plugin_deb" "$work/root"
[ -f "$work/root$plugin_dir/libqmldbg_debugmessages.so" ] || fail "the plugin did not unpack"
if [ "$qt_major" != 5 ]; then
    echo "package $(basename "$plugin_deb"): layout and maintainer scripts"
    exit 0
fi
[ "$(contents "$tool_deb")" = "$(printf '%s\n' /usr/bin/qtlogcat /usr/share/man/man1/qtlogcat.1.gz)" ] ||
    fail "the qtlogcat package holds: $(contents "$tool_deb")"
dpkg-deb -x "$tool_deb" "$work/root"

help=$("$work/root/usr/bin/qtlogcat" --help) || fail "qtlogcat --help from the package failed"
grep -q '^Usage: .*qtlogcat \[options\] TARGET' <<<"$help" || fail "unexpected --help: $help"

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
for status in 0 1 2 3 4 5 6 7; do
    grep -q "^\.B $status$" <<<"$manual" || fail "the manual page lacks exit status $status"
    grep -Eq "^- \*\*$status\*\*: " <<<"$readme" || fail "the README lacks exit status $status"
    grep -Eq "^  $status +[a-z]" <<<"$help" || fail "--help lacks exit status $status"
done
echo "packages $(basename "$plugin_deb") and $(basename "$tool_deb"): layout, qtlogcat --help and documentation agree"
