#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Makes the Debian packages of the build folder, afresh, into a folder of their own.
set -euo pipefail
build=$1 out=$2
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$build/cpack.log" 2>&1 ||
    { cat "$build/cpack.log"; exit 1; }
rm -rf "$out/_CPack_Packages"
ls "$out"
