#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Where one thread's samples of a profile go: the plugin, Qt's server, or
neither, each sample given to the first of those two that its call chain
meets from the leaf up. Code of Qt Core, the C and C++ libraries and the
kernel counts for whoever called it: a malloc() that the plugin calls is
the plugin's, a QDataStream that Qt's server writes is the server's.
A chain that perf could not unwind past such code counts for neither; the
share of samples in the plugin's own code, which needs no unwinding, is
given as well.

    perf record -e cpu-clock -F 1000 --call-graph dwarf,8192 -o perf.data \
        -- bin/bench_serverthread 400000
    perf script -i perf.data -F comm,tid,ip,sym,dso | ../bench/threadshare.py QQmlDebugServer
"""
import collections
import os
import sys

PLUGIN = ("libqmldbg_debugmessages",)
SERVER = ("libqmldbg_server", "libqmldbg_tcp", "libqmldbg_local", "libQt5Network",
          "libQt6Network", "libQt5Qml", "libQt6Qml", "libQt5PacketProtocol",
          "libQt6PacketProtocol")


def owner(frames):
    for dso in frames:
        name = os.path.basename(dso)
        if name.startswith(PLUGIN):
            return "plugin"
        if name.startswith(SERVER):
            return "Qt's server"
    return "neither (event loop, or a chain not unwound)"


def samples(lines, comm):
    header = None
    frames = []
    for line in lines:
        if not line.strip():
            if header is not None and header == comm:
                yield frames
            header = None
            frames = []
        elif not line[0].isspace():
            header = line.split()[0]
        else:
            dso = line.rsplit("(", 1)[-1].rstrip(")\n")
            frames.append(dso)
    if header is not None and header == comm:
        yield frames


def main():
    comm = sys.argv[1]
    counts = collections.Counter()
    own = 0
    for frames in samples(sys.stdin, comm):
        counts[owner(frames)] += 1
        # The sample's own instruction, which needs no unwinding.
        own += bool(frames) and os.path.basename(frames[0]).startswith(PLUGIN)
    total = sum(counts.values())
    print("%d samples of %s" % (total, comm))
    for who, count in counts.most_common():
        print("%6.1f %%  %s" % (100.0 * count / max(total, 1), who))
    print("%6.1f %%  in the plugin's own code" % (100.0 * own / max(total, 1)))


main()
