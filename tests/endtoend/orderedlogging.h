// SPDX-License-Identifier: BSD-3-Clause
#ifndef ORDEREDLOGGING_H
#define ORDEREDLOGGING_H

#include <QtCore/qbytearray.h>

// Logs, repetitions times, steps that the program orders across threads by
// one kind of synchronisation (the scenario's name). A step is a few
// warnings in category "host.order", text "SCENARIO REPETITION STEP", line
// STEP. Within a repetition every step happens after the one before it, so
// a client must never receive a step after a later one of its repetition.
// Repetitions are numbered from first. Returns once every message has been
// logged; false for an unknown scenario.
constexpr int orderedMessagesPerStep = 4;

bool logOrdered(const QByteArray &scenario, int repetitions, int first = 0);

#endif // ORDEREDLOGGING_H
