// SPDX-License-Identifier: BSD-3-Clause
#include "reservedport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Binds a socket to a loopback port, reads its number back and holds the socket until destruction;
// if either step fails, the number stays 0.
ReservedPort::ReservedPort()
{
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Zeroed, the address asks for port 0, which has the kernel choose a free one.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(socket, reinterpret_cast<sockaddr *>(&address), size) == 0
        && getsockname(socket, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
}

ReservedPort::~ReservedPort()
{
    if (socket >= 0)
        close(socket);
}
