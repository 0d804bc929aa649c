// SPDX-License-Identifier: BSD-3-Clause
#ifndef BENCHAPPLICATION_H
#define BENCHAPPLICATION_H

#include <QtCore/qprocess.h>
#include <QtNetwork/qtcpserver.h>

// A benchmark that starts itself as the application: a free port on the
// loopback for its debug connector, and an environment that loads the
// built plugin (PLUGIN_PATH, defined by the benchmark's target), or the
// one under DEBUGMESSAGES_BENCH_PLUGINS, so that one benchmark binary
// compares the plugins of two builds.
inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

inline QProcessEnvironment applicationEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString chosen = environment.value(QStringLiteral("DEBUGMESSAGES_BENCH_PLUGINS"));
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"),
                       chosen.isEmpty() ? QStringLiteral(PLUGIN_PATH) : chosen);
    return environment;
}

#endif // BENCHAPPLICATION_H
