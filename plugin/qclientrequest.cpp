// SPDX-License-Identifier: BSD-3-Clause
#include "qclientrequest.h"

#include <QtCore/qdatastream.h>

QT_BEGIN_NAMESPACE

namespace {
const char tag[] = "REQUEST";
// The tag, the version, the rules' count and the extras.
constexpr int framing = 4 + int(sizeof(tag) - 1) + 4 + 4 + 4;
} // namespace

QClientRequest QClientRequest::parse(const QByteArray &message, int streamVersion)
{
    QClientRequest request;
    QDataStream stream(message);
    stream.setVersion(streamVersion);
    // Only the tag is read before the size is known to be bounded: a count
    // of 2^31 must not make the stream allocate for it.
    quint32 tagSize = 0;
    stream >> tagSize;
    if (tagSize != sizeof(tag) - 1 || message.mid(4, int(tagSize)) != tag)
        return request;
    request.outcome = Refused;
    if (message.size() > framing + largestRules) {
        request.refusal = QStringLiteral("its rules are larger than %1 KiB").arg(largestRules / 1024);
        return request;
    }
    stream.skipRawData(int(tagSize));
    qint32 requestVersion = 0;
    stream >> requestVersion;
    if (stream.status() == QDataStream::Ok && requestVersion != version) {
        request.refusal = QStringLiteral("its version is %1; this plugin knows version %2")
                                  .arg(requestVersion)
                                  .arg(version);
        return request;
    }
    stream >> request.rules >> request.extras;
    if (stream.status() != QDataStream::Ok || !stream.atEnd()) {
        request.rules.clear();
        request.extras = 0;
        request.refusal = QStringLiteral("it is malformed");
        return request;
    }
    request.outcome = Accepted;
    return request;
}

QT_END_NAMESPACE
