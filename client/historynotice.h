// SPDX-License-Identifier: BSD-3-Clause
#ifndef HISTORYNOTICE_H
#define HISTORYNOTICE_H

#include "debugmessage.h"

// What an application that keeps a history of its log tells each client
// that enables the service, right after the history and before the live
// messages: an ordinary info message in the category "debugmessages",
// "DebugMessages: the N messages above were logged before this client
// connected; M older ones were overwritten". A client that knows it can
// tell the history from the live messages; any other sees a message.
struct HistoryNotice
{
    quint64 messages = 0;
    quint64 overwritten = 0;
};

// False, and nothing written, unless the message is exactly such a notice:
// anything else the service says in its category is an ordinary message.
bool decodeHistoryNotice(const DebugMessageView &message, HistoryNotice *notice);

#endif // HISTORYNOTICE_H
