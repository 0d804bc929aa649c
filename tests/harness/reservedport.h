// SPDX-License-Identifier: BSD-3-Clause
#ifndef RESERVEDPORT_H
#define RESERVEDPORT_H

#include <QtCore/qglobal.h>

// A loopback port kept for a test host while it starts and runs. A port
// that is only probed and let go is free again for any other process's
// bind or connect: among tests running side by side, two
// hosts may be given one port, and a client may reach the other test's
// host, so that neither host hears from its own client. This one stays
// bound, without listening, so that the system hands it to nobody else,
// while the host can still listen on it: both sides set SO_REUSEADDR, as
// QTcpServer does on Unix, and only one of them listens.
class ReservedPort
{
public:
    ReservedPort();
    ~ReservedPort();
    Q_DISABLE_COPY_MOVE(ReservedPort)

    quint16 number() const { return port; }

private:
    int socket = -1;
    quint16 port = 0;
};

#endif // RESERVEDPORT_H
