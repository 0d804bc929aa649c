// SPDX-License-Identifier: BSD-3-Clause
#include "fakeapplication.h"

#include <historynotice.h>

#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtTest/QtTest>

// What qtlogcat makes of an application's history: the messages it kept
// from before qtlogcat connected, sent first, then a notice, then the live
// ones.
class tst_LogcatHistory : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the slot ending in _data first, to fill a table, then runs the slot of the
    // same name without that ending once for each row. The names have to keep matching, or QFETCH
    // finds no table. The slots without such a partner run once.
    void noticeDecoding_data();
    void noticeDecoding();
    void shownHistory_data();
    void shownHistory();
    void noticeNotInTime_data();
    void noticeNotInTime();
    void answerTellsLiveFromHistory_data();
    void answerTellsLiveFromHistory();
    void moreThanAnyHistory();
    void jsonMarksTheHistory();
    void historyAsFullAsLive_data();
    void historyAsFullAsLive();
    void everyRunOfFollow();
};

namespace {
// The timestamp is in nanoseconds: 1000000000 is expected as 1.000 in the short view further down.
// The packet carries no thread, unlike those that historyAsFullAsLive() encodes for itself.
QByteArray warning(const QByteArray &text, qint64 timestamp = 0)
{
    return FakeApplication::messagePacket(QtWarningMsg, text, "", 0, "", "app", timestamp);
}

// As the short view shows warning() at timestamp 0.
QByteArray shortLine(const QByteArray &text)
{
    // Output is compared byte for byte, so the padding counts: the time is right-aligned in ten
    // columns, and the type is padded to eight and followed by a space.
    return "     0.000 warning  app: " + text + '\n';
}

// Three history messages, the middle one debug, then a notice, then two
// live messages.
QByteArray applicationWithHistory(qint64 overwritten)
{
    // The hello has to come first, and the notice has to stand right after h3, as its place in the
    // stream is what parts history from live messages. With h2 of another type than its
    // neighbours, a row that filters by type can tell whether -n counts before or after the
    // filter.
    return FakeApplication::helloOffering()
            + FakeApplication::service(
                    {warning("h1"),
                     FakeApplication::messagePacket(QtDebugMsg, "h2", "", 0, "", "app", 0),
                     warning("h3"), FakeApplication::historyNotice(3, overwritten),
                     warning("l1"), warning("l2")});
}

// The count is that of the history lines shown, not the one in the notice: with three messages
// kept and -n 2, the line says 2. Leave overwritten empty where the notice gives 0, since the
// clause is then left out altogether.
QByteArray boundary(const QByteArray &count, const QByteArray &overwritten = QByteArray())
{
    return "-- " + count + " messages from before qtlogcat connected"
            + (overwritten.isEmpty() ? QByteArray() : "; " + overwritten + " older ones were overwritten")
            + " --\n";
}

// qtlogcat with its bound for the notice set to ms, by its test hook.
LogcatRun runWithBound(const QByteArray &ms, const QStringList &arguments, int timeoutMs = 15000)
{
    qputenv("DEBUGMESSAGES_TEST_HISTORY_TIMEOUT_MS", ms);
    const LogcatRun run = runLogcat(arguments, timeoutMs);
    // The variable belongs to the whole test process. Left set, it would still be there for the
    // tests that call runLogcat() directly and count on the usual bound.
    qunsetenv("DEBUGMESSAGES_TEST_HISTORY_TIMEOUT_MS");
    return run;
}

// Expected on the error output, along with exit status 1, where -d finds no history. It is
// compared whole, so a change of the wording in qtlogcat has to be made here too.
const QByteArray noHistory = "qtlogcat: the application keeps no history of its log; start it "
                             "with QT_DEBUGMESSAGES_HISTORY=4M in its environment, and it keeps "
                             "its last 4 MiB of messages for the client that connects later\n";
} // namespace

// The first three rows are notices to be recognised. Each of the others departs from a notice in
// one respect, its type, its category or its text, and has to be left as an ordinary message.
void tst_LogcatHistory::noticeDecoding_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<QByteArray>("text");
    // -1 where it is an ordinary message.
    QTest::addColumn<qint64>("messages");
    // Not looked at where messages is -1; those rows give 0 just to fill the column.
    QTest::addColumn<qint64>("overwritten");

    const QByteArray category = "debugmessages";
    // Takes the numbers as text, so that rows can also put in what is no valid number, such as
    // "+3", "many" or nothing at all.
    const auto text = [](const QByteArray &n, const QByteArray &m) {
        return QByteArray("DebugMessages: the " + n + " messages above were logged before this "
                          "client connected; " + m + " older ones were overwritten");
    };
    QTest::newRow("the notice") << int(QtInfoMsg) << category << text("3", "7") << qint64(3)
                                << qint64(7);
    QTest::newRow("an empty history") << int(QtInfoMsg) << category << text("0", "0")
                                      << qint64(0) << qint64(0);
    // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit integer holds, so a
    // count cut to 32 bits would come out as 0 here.
    QTest::newRow("large numbers") << int(QtInfoMsg) << category
                                   << text("4294967296", "123456789012") << qint64(4294967296)
                                   << qint64(123456789012);
    QTest::newRow("as a warning") << int(QtWarningMsg) << category << text("3", "7")
                                  << qint64(-1) << qint64(0);
    QTest::newRow("in another category") << int(QtInfoMsg) << QByteArray("debugmessages.x")
                                         << text("3", "7") << qint64(-1) << qint64(0);
    QTest::newRow("in no category") << int(QtInfoMsg) << QByteArray() << text("3", "7")
                                    << qint64(-1) << qint64(0);
    // This one shares the type, the category and the "DebugMessages: " prefix with the notice, so
    // only the rest of the wording tells them apart.
    QTest::newRow("the drop notice") << int(QtInfoMsg) << category
        << QByteArray("DebugMessages: 5 messages were dropped: the client could not keep up")
        << qint64(-1) << qint64(0);
    QTest::newRow("a sign") << int(QtInfoMsg) << category << text("+3", "7") << qint64(-1)
                            << qint64(0);
    QTest::newRow("no number") << int(QtInfoMsg) << category << text("", "7") << qint64(-1)
                               << qint64(0);
    QTest::newRow("a word for a number") << int(QtInfoMsg) << category << text("3", "many")
                                         << qint64(-1) << qint64(0);
    // The text has to match to its very end: one character more is refused here, and one fewer in
    // the next row.
    QTest::newRow("more after it") << int(QtInfoMsg) << category << text("3", "7") + '.'
                                   << qint64(-1) << qint64(0);
    QTest::newRow("cut short") << int(QtInfoMsg) << category << text("3", "7").chopped(1)
                               << qint64(-1) << qint64(0);
    // 18446744073709551616 is 2 to the power of 64, one more than a quint64 holds. The text has to
    // be refused, not read as 0 or as the largest value.
    QTest::newRow("a number too large") << int(QtInfoMsg) << category
                                        << text("18446744073709551616", "0") << qint64(-1)
                                        << qint64(0);
}

void tst_LogcatHistory::noticeDecoding()
{
    QFETCH(int, type);
    QFETCH(QByteArray, category);
    QFETCH(QByteArray, text);
    QFETCH(qint64, messages);
    QFETCH(qint64, overwritten);

    // Built and decoded as a whole packet, so that decodeHistoryNotice() gets its message from the
    // real decoder and not from fields filled in by hand.
    const QByteArray packet = FakeApplication::messagePacket(type, text, "", 0, "", category, 0);
    DebugMessageView message;
    QString error;
    QVERIFY2(decodeDebugMessage(packet.constData(), packet.size(), &message, &error),
             qPrintable(error));
    // No row expects 99, so the value shows whether the notice was written to. A refused message
    // has to leave both fields as they were, which the comparisons below check.
    HistoryNotice notice{99, 99};
    // The sign of messages carries the expected answer: 3 or 0 means that the text is a notice, -1
    // that it is not. An empty history, with 0, is still a notice.
    QCOMPARE(decodeHistoryNotice(message, &notice), messages >= 0);
    QCOMPARE(notice.messages, messages >= 0 ? quint64(messages) : quint64(99));
    QCOMPARE(notice.overwritten, messages >= 0 ? quint64(overwritten) : quint64(99));
}

// Rows state the whole output for one stream, that of applicationWithHistory(), under different
// arguments. Whatever -n says, l1 and l2 are shown unless -d ends the run before them: the limit
// applies to the history alone.
void tst_LogcatHistory::shownHistory_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<qint64>("overwritten");
    QTest::addColumn<QByteArray>("output");

    const QByteArray debugLine = "     0.000 debug    app: h2\n";
    const QByteArray history = shortLine("h1") + debugLine + shortLine("h3");
    const QByteArray live = shortLine("l1") + shortLine("l2");
    QTest::newRow("the history, its end, then live") << QStringList() << qint64(0)
                                                     << history + boundary("3") + live;
    QTest::newRow("older ones overwritten") << QStringList() << qint64(7)
                                            << history + boundary("3", "7") + live;
    // Of h1, h2 and h3 the last two remain, and the boundary counts those two, although the notice
    // says 3.
    QTest::newRow("-n: the last of the history")
        << QStringList{QStringLiteral("-n"), QStringLiteral("2")} << qint64(0)
        << debugLine + shortLine("h3") + boundary("2") + live;
    QTest::newRow("--lines, more than there are")
        << QStringList{QStringLiteral("--lines=5")} << qint64(0) << history + boundary("3") + live;
    // With no history line shown there is nothing to close off, so the boundary goes too, even
    // with 7 messages overwritten.
    QTest::newRow("-n 0: none of it, nor its end")
        << QStringList{QStringLiteral("-n"), QStringLiteral("0")} << qint64(7) << live;
    // Of what passes the filter, as journalctl -n counts.
    QTest::newRow("-n after the filter")
        << QStringList{QStringLiteral("-n"), QStringLiteral("2"), QStringLiteral("--type=warning")}
        << qint64(0) << history.left(history.indexOf("     0.000 debug")) + shortLine("h3")
                                + boundary("2") + live;
    // The number is beyond 64 bits. It has to act as a limit that is never reached, not wrap
    // around to a small one or be refused.
    QTest::newRow("-n beyond any count")
        << QStringList{QStringLiteral("-n"), QStringLiteral("99999999999999999999")} << qint64(0)
        << history + boundary("3") + live;
    // The run ends at the boundary: l1 and l2 follow in the same stream but must not be shown.
    QTest::newRow("-d: the history alone") << QStringList{QStringLiteral("-d")} << qint64(1)
                                           << history + boundary("3", "1");
    QTest::newRow("-d with -n")
        << QStringList{QStringLiteral("--dump"), QStringLiteral("-n"), QStringLiteral("1")}
        << qint64(0) << shortLine("h3") + boundary("1");
    // Elsewhere the notice is a message as any other.
    QTest::newRow("the text alone: the notice as a message")
        << QStringList{QStringLiteral("-o"), QStringLiteral("cat"), QStringLiteral("-n"), QStringLiteral("1")}
        << qint64(7)
        << QByteArray("h3\nDebugMessages: the 3 messages above were logged before this client "
                      "connected; 7 older ones were overwritten\nl1\nl2\n");
    // Here the notice is printed through the pattern with its own type, info, and its own text,
    // and -d ends the run only after printing it.
    QTest::newRow("a pattern, -d")
        << QStringList{QStringLiteral("--pattern=%{type} %{message}"), QStringLiteral("-d")}
        << qint64(0)
        << QByteArray("warning h1\ndebug h2\nwarning h3\ninfo DebugMessages: the 3 messages "
                      "above were logged before this client connected; 0 older ones were "
                      "overwritten\n");
}

void tst_LogcatHistory::shownHistory()
{
    QFETCH(QStringList, arguments);
    QFETCH(qint64, overwritten);
    QFETCH(QByteArray, output);

    // For -d the application stays, as a running one does: it must end by
    // itself.
    const bool dumps = arguments.contains(QStringLiteral("-d"))
            || arguments.contains(QStringLiteral("--dump"));
    // The second argument says whether the application closes the connection once all is sent.
    // Without -d that close is what ends qtlogcat, so it has to happen there.
    FakeApplication application(applicationWithHistory(overwritten), !dumps);
    const LogcatRun run = runLogcat(arguments + QStringList{QString::number(application.port())});
    // Compared ahead of the status and the output, so that a failed run reports first what
    // qtlogcat complained of.
    QCOMPARE(run.errors, QByteArray());
    QCOMPARE(run.status, 0);
    QCOMPARE(run.output, output);
}

// Rows come in two kinds. With sent filled, the bound runs out before later arrives; with sent
// empty, later is all there is, and the connection closes before the bound can matter.
void tst_LogcatHistory::noticeNotInTime_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("sent");
    // Sent once the bound has passed; then the application closes.
    QTest::addColumn<QByteArray>("later");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("errors");

    const QByteArray hello = FakeApplication::helloOffering();
    // Includes the hello, because some rows send it as the whole stream in the later column. The
    // other values of that column go without, as they continue a connection already greeted.
    const QByteArray twoMessages = hello + FakeApplication::service({warning("a"), warning("b")});
    const QByteArray lines = shortLine("a") + shortLine("b");
    QTest::newRow("no history: what was held, as it came")
        << QStringList() << twoMessages << FakeApplication::service({warning("c")}) << 0
        << lines + shortLine("c") << QByteArray();
    // Taken for history, a and b would be cut to b alone by -n 1. Once the bound has passed
    // without a notice they count as live, and -n no longer touches them.
    QTest::newRow("no history, -n: live messages all shown")
        << QStringList{QStringLiteral("-n"), QStringLiteral("1")} << twoMessages
        << FakeApplication::service({warning("c")}) << 0 << lines + shortLine("c")
        << QByteArray();
    // By then a and b are on the screen already, and the boundary still counts them: 2, as they
    // were the messages before the notice.
    QTest::newRow("a notice after the bound still ends the history")
        << QStringList() << twoMessages
        << FakeApplication::service({FakeApplication::historyNotice(2, 0), warning("c")}) << 0
        << lines + boundary("2") + shortLine("c") << QByteArray();
    QTest::newRow("a notice after the bound, the text alone: a message")
        << QStringList{QStringLiteral("-o"), QStringLiteral("cat")} << twoMessages
        << FakeApplication::service({FakeApplication::historyNotice(2, 0), warning("c")}) << 0
        << QByteArray("a\nb\nDebugMessages: the 2 messages above were logged before this client "
                      "connected; 0 older ones were overwritten\nc\n")
        << QByteArray();
    // What was held is dropped and not printed: -d promises history, and without a notice nothing
    // shows that a and b are any.
    QTest::newRow("-d without a history") << QStringList{QStringLiteral("-d")} << twoMessages
                                          << FakeApplication::service({warning("c")}) << 1
                                          << QByteArray() << noHistory;
    // Closed within the bound: nothing held is lost.
    QTest::newRow("closed before any notice")
        << QStringList() << QByteArray() << twoMessages << 0 << lines << QByteArray();
    QTest::newRow("-d, closed before any notice")
        << QStringList{QStringLiteral("-d")} << QByteArray() << twoMessages << 1 << QByteArray()
        << noHistory;
}

void tst_LogcatHistory::noticeNotInTime()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, later);
    QFETCH(int, status);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, errors);

    // With the bound at 200 ms, later bytes come 1.5 s after the hello;
    // sent alone, they come at once.
    const bool slow = !sent.isEmpty();
    // In the slow case the first bytes go out, 1500 ms pass, and then later follows. That leaves
    // 1300 ms beyond the bound of 200 ms for a slow machine. In the other case later takes the
    // first place, and nothing comes after it.
    FakeApplication application(slow ? sent : later, slow ? 1500 : 0,
                                slow ? later : QByteArray());
    const LogcatRun run =
            runWithBound("200", arguments + QStringList{QString::number(application.port())});
    QCOMPARE(run.errors, errors);
    QCOMPARE(run.status, status);
    QCOMPARE(run.output, output);
}

// A status of -1 stands for a run that has to be still going when the time is up. The boundary
// counts whatever was shown before it, so in the rows with a drop notice it says 2, for that
// notice and "early", while the history notice itself says 1. The answer appears in no expected
// output.
void tst_LogcatHistory::answerTellsLiveFromHistory_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArrayList>("packets");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("output");

    // The service answers our request as it comes, ahead of its queue: at
    // 5 s on its clock, after it took its history, if it keeps one.
    const QByteArray answer = FakeApplication::messagePacket(
            QtInfoMsg, "DebugMessages: no logging rules of the client's are in force; the "
                       "application's own configuration applies", "", 0, "", "debugmessages",
            5000000000);
    // One second lies before the answer at 5 s, so this could be history; 6 s lies after it, so
    // "late" cannot be. That comparison is what these rows turn on.
    const QByteArray early = warning("early", 1000000000);
    const QByteArray late = warning("late", 6000000000);
    const QByteArray earlyLine = "     1.000 warning  app: early\n";
    const QByteArray lateLine = "     6.000 warning  app: late\n";
    // "early" is held, as it may be history. Then "late" comes, logged after the answer and with
    // no notice before it, so there was no history: both are shown, with no boundary.
    QTest::newRow("a message logged after the answer: no history")
        << QStringList() << QByteArrayList{answer, early, late} << -1 << earlyLine + lateLine;
    // The same conclusion ends -d at once, with status 1 and nothing shown, without waiting for
    // the bound.
    QTest::newRow("-d: no history, at once")
        << QStringList{QStringLiteral("-d")} << QByteArrayList{answer, early, late} << 1
        << QByteArray();
    // The notice arrives before "late" does, so "early" is closed off as history and "late" is
    // live.
    QTest::newRow("the history, logged before the answer, is held")
        << QStringList() << QByteArrayList{answer, early, FakeApplication::historyNotice(1, 0), late}
        << -1 << earlyLine + boundary("1") + lateLine;
    // Placed where the drops began, it tells nothing of its own time.
    QTest::newRow("a later drop notice leaves the history held")
        << QStringList{QStringLiteral("-d")}
        << QByteArrayList{answer, early,
                          FakeApplication::messagePacket(
                                  QtInfoMsg, "DebugMessages: 3 messages were dropped", "", 0, "",
                                  "debugmessages", 7000000000),
                          FakeApplication::historyNotice(1, 0), late}
        << 0 << earlyLine + "     7.000 info     debugmessages: DebugMessages: 3 messages were dropped\n"
                + boundary("2");
    // Queued, it may come before the answer, which it must not be taken for.
    QTest::newRow("a drop notice before the answer")
        << QStringList{QStringLiteral("-d")}
        << QByteArrayList{FakeApplication::messagePacket(
                                  QtInfoMsg, "DebugMessages: 3 messages were dropped", "", 0, "",
                                  "debugmessages", 500000000),
                          answer, early, FakeApplication::historyNotice(1, 0), late}
        << 0 << "     0.500 info     debugmessages: DebugMessages: 3 messages were dropped\n"
                + earlyLine + boundary("2");
}

// Without waiting for the bound, which the test sets far beyond its end.
void tst_LogcatHistory::answerTellsLiveFromHistory()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArrayList, packets);
    QFETCH(int, status);
    QFETCH(QByteArray, output);

    QByteArray sent = FakeApplication::helloOffering();
    for (const QByteArray &packet : packets)
        sent += FakeApplication::service({packet});
    // The connection stays open, so a run that ends has come to its own conclusion and was not
    // ended by a close.
    FakeApplication application(sent, false);
    // The bound is ten minutes and the run is given three seconds, so nothing seen here can come
    // from the bound running out.
    const LogcatRun run = runWithBound(
            "600000", arguments + QStringList{QString::number(application.port())}, 3000);
    // Live, it runs on as long as the application does.
    QCOMPARE(run.timedOut, status < 0);
    // A run stopped for lack of time has no exit status of its own to compare.
    if (status >= 0)
        QCOMPARE(run.status, status);
    QCOMPARE(run.errors, status == 1 ? noHistory : QByteArray());
    QCOMPARE(run.output, output);
}

// An application that floods qtlogcat with more before any notice than the
// largest history it could keep has none: what it sends is shown as it
// comes, well before the bound, and not gathered in qtlogcat's memory.
void tst_LogcatHistory::moreThanAnyHistory()
{
    QByteArray sent = FakeApplication::helloOffering();
    const QByteArray mebibyte(1024 * 1024, 'x');
    // Counts from 0 to 64 inclusive: 65 messages of 1 MiB each, so the text alone exceeds 64 MiB.
    for (int i = 0; i <= 64; ++i)
        sent += FakeApplication::service({warning(mebibyte)});
    // The only info message. As --type=info hides the flood, the expected output is this one line,
    // and it can appear only if qtlogcat stopped holding messages back.
    sent += FakeApplication::service({FakeApplication::messagePacket(QtInfoMsg, "beyond", "", 0, "",
                                                                     "app", 0)});
    FakeApplication application(sent, false);
    const LogcatRun run = runWithBound("600000",
                                       {QStringLiteral("--type=info"), QStringLiteral("-o"),
                                        QStringLiteral("cat"), QString::number(application.port())},
                                       5000);
    // The connection is still open and the bound far off, so the run has to be going on when its
    // five seconds are up. Had it ended, the output would not prove that the message was shown
    // live.
    QVERIFY(run.timedOut);
    QCOMPARE(run.output, QByteArray("beyond\n"));
}

void tst_LogcatHistory::jsonMarksTheHistory()
{
    FakeApplication application(applicationWithHistory(0), true);
    const LogcatRun run = runLogcat({QStringLiteral("--json"), QString::number(application.port())});
    QCOMPARE(run.status, 0);
    QByteArrayList lines = run.output.split('\n');
    // The output ends with a newline, so the last piece of the split is empty. Taking it off
    // checks that newline and keeps the empty piece from the JSON parser below.
    QCOMPARE(lines.takeLast(), QByteArray());
    QStringList texts;
    QVector<QJsonValue> marks;
    for (const QByteArray &line : lines) {
        const QJsonObject message = QJsonDocument::fromJson(line).object();
        texts << message.value(QLatin1String("text")).toString();
        // For a missing key value() gives Undefined, which differs from false. So a field
        // "history": false on a live message would fail the comparison below.
        marks << message.value(QLatin1String("history"));
        QCOMPARE(message.value(QLatin1String("run")).toInt(), 1);
    }
    // In JSON the notice stays a message with its own text, between h3 and l1, and no boundary
    // line is written.
    QCOMPARE(texts, QStringList({QStringLiteral("h1"), QStringLiteral("h2"), QStringLiteral("h3"),
                                 QStringLiteral("DebugMessages: the 3 messages above were logged "
                                                "before this client connected; 0 older ones "
                                                "were overwritten"),
                                 QStringLiteral("l1"), QStringLiteral("l2")}));
    // The notice and the live messages have no such field, as before.
    const QJsonValue absent(QJsonValue::Undefined);
    QCOMPARE(marks, QVector<QJsonValue>({QJsonValue(true), QJsonValue(true), QJsonValue(true),
                                         absent, absent, absent}));
}

// All rows describe one stream, the one historyAsFullAsLive() sends. Only h1 and l2 carry a
// thread, while the process, 4242 and demo, has to be on the notice and the messages alike, except
// in the short view, which does not show it.
void tst_LogcatHistory::historyAsFullAsLive_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Each message as pid, appname, thread id and text, "-" for none.
    QTest::addColumn<QByteArrayList>("expected");

    const QByteArray notice = "DebugMessages: the 2 messages above were logged before this "
                              "client connected; 0 older ones were overwritten";
    // Placeholders without a value come out empty, so with no thread three spaces stand between
    // the name and the text.
    QTest::newRow("pattern")
        << QStringList{QStringLiteral("--pattern"),
                       QStringLiteral("%{pid} %{appname} %{threadid} %{qthreadptr} %{message}")}
        << QByteArrayList{"4242 demo 4711 0x1000 h1", "4242 demo   h2", "4242 demo   " + notice,
                          "4242 demo   l1", "4242 demo 99 0xabc l2"};
    // The "-" does not come from qtlogcat: the test puts it in where the JSON object has no such
    // field.
    QTest::newRow("JSON") << QStringList{QStringLiteral("--json")}
        << QByteArrayList{"4242 demo 4711 0x1000 h1", "4242 demo - - h2",
                          "4242 demo - - " + notice, "4242 demo - - l1",
                          "4242 demo 99 0xabc l2"};
    QTest::newRow("export") << QStringList{QStringLiteral("-o"), QStringLiteral("export")}
        << QByteArrayList{"4242 demo 4711 0x1000 h1", "4242 demo - - h2",
                          "4242 demo - - " + notice, "4242 demo - - l1",
                          "4242 demo 99 0xabc l2"};
    // The thread column appears only on lines whose message has a thread. The boundary loses its
    // newline here, because the output is compared after a split at newlines.
    QTest::newRow("short, its thread column") << QStringList()
        << QByteArrayList{"     0.001   4711 warning  app: h1", "     0.002 warning  app: h2",
                          boundary("2").chopped(1), "     0.004 warning  app: l1",
                          "     0.006     99 warning  app: l2"};
}

// A history that arrives before the application tells its process (it
// answers the request ahead of its queue, but a short history can be
// sent before the request arrives) shows it on every line all the same,
// and each message's thread where its packet carries one.
void tst_LogcatHistory::historyAsFullAsLive()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArrayList, expected);

    // Thread id and thread object follow the timestamp as two further fields. The explicit integer
    // types matter, as encode() is given no other word on how wide each value is.
    const auto withThread = [](const QByteArray &text, qint64 timestamp, qint64 threadId,
                               quint64 threadObject) {
        return FakeApplication::encode(QByteArray("MESSAGE"), qint32(QtWarningMsg), text,
                                       QByteArray(""), qint32(0), QByteArray(""),
                                       QByteArray("app"), timestamp, threadId, threadObject);
    };
    // All of this, l1 included, goes out before the process is known. For 4242 to appear on these
    // lines, qtlogcat has to keep them back until the later bytes arrive.
    const QByteArray early = FakeApplication::helloOffering()
            + FakeApplication::service({withThread("h1", 1000000, 4711, 0x1000),
                                        warning("h2", 2000000),
                                        FakeApplication::historyNotice(2, 0),
                                        warning("l1", 4000000)});
    // Sent at 5 ms on the application's clock, between l1 and l2, but found in none of the
    // expected lists: qtlogcat must not show it.
    const QByteArray answer = FakeApplication::messagePacket(
            QtInfoMsg, "DebugMessages: no logging rules of the client's are in force; the "
                       "application's own configuration applies", "", 0, "", "debugmessages",
            5000000);
    const QByteArray late = FakeApplication::service(
            {FakeApplication::encode(QByteArray("PROCESS"), qint64(4242), QByteArray("demo")),
             answer, withThread("l2", 6000000, 99, 0xabc)});
    // The process follows 300 ms after the history. Sent together, they would not test lines that
    // have to wait for it.
    FakeApplication application(early, 300, late);
    const LogcatRun run = runLogcat(arguments + QStringList{QString::number(application.port())});
    QCOMPARE(run.status, 0);
    QCOMPARE(run.errors, QByteArray());

    QByteArrayList shown;
    if (arguments.contains(QStringLiteral("--json"))) {
        const auto field = [](const QJsonObject &message, const char *name) {
            const QJsonValue value = message.value(QLatin1String(name));
            // Numbers are written in decimal, so an expected 0x1000 can only match if the JSON
            // holds the pointer as a string; as a number it would read 4096.
            return value.isUndefined() ? QByteArray("-")
                    : value.isString() ? value.toString().toUtf8()
                                       : QByteArray::number(value.toVariant().toLongLong());
        };
        for (const QByteArray &line : run.output.split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject message = QJsonDocument::fromJson(line).object();
            shown << field(message, "pid") + ' ' + field(message, "appname") + ' '
                            + field(message, "threadId") + ' ' + field(message, "qthreadptr")
                            + ' ' + field(message, "text");
        }
    } else if (arguments.contains(QStringLiteral("export"))) {
        // Entries end with an empty line; none of these values is binary.
        QHash<QByteArray, QByteArray> fields;
        // Gathers the fields of one entry until an empty line ends it, then puts them together in
        // the order that the expected rows use.
        for (const QByteArray &line : run.output.split('\n')) {
            if (!line.isEmpty()) {
                // Splits at the first equals sign, so that one inside the value stays part of it.
                const int equals = line.indexOf('=');
                fields.insert(line.left(equals), line.mid(equals + 1));
                continue;
            }
            // The split leaves one more empty piece after the blank line of the last entry. With
            // no fields gathered it is no entry, and it would otherwise be added as a row of
            // dashes.
            if (fields.isEmpty())
                continue;
            const auto field = [&](const char *name) { return fields.value(name, "-"); };
            shown << field("QT_PID") + ' ' + field("QT_APPNAME") + ' ' + field("QT_THREAD_ID")
                            + ' ' + field("QT_QTHREADPTR") + ' ' + field("MESSAGE");
            // Without this, h2 would inherit the thread 4711 of h1, and a field missing from the
            // output would go unnoticed.
            fields.clear();
        }
    } else {
        // The pattern and the short view print lines already in the expected form.
        shown = run.output.split('\n');
        QCOMPARE(shown.takeLast(), QByteArray());
    }
    QCOMPARE(shown, expected);
}

void tst_LogcatHistory::everyRunOfFollow()
{
    // Within each run "-older" is sent after "-old", so despite its name it is the last of the
    // history, and the one that -n 1 keeps.
    const auto run = [](const QByteArray &name) -> QByteArray {
        return FakeApplication::helloOffering()
                + FakeApplication::service({warning(name + "-old"), warning(name + "-older"),
                                            FakeApplication::historyNotice(2, 4),
                                            warning(name + "-live")});
    };
    // Takes one stream for each run of the application, so that qtlogcat has to connect again
    // after the first.
    FakeApplication application(QByteArrayList{run("first"), run("second")});
    // Following does not end with the application, so the helper is given the text to wait for:
    // the last message of the second run.
    const LogcatRun followed = followLogcat(
            {QStringLiteral("-n"), QStringLiteral("1"), QString::number(application.port())},
            "second-live");
    QCOMPARE(followed.status, 0);
    // The limit of -n starts afresh with the second run: each shows one line of history, a
    // boundary with 1 and 4, and its live message. If it were used up by the first run,
    // "second-older" would be absent or "second-old" present.
    QCOMPARE(followed.output,
             shortLine("first-older") + boundary("1", "4") + shortLine("first-live")
                     + "-- the application started again: run 2 --\n"
                     + shortLine("second-older") + boundary("1", "4") + shortLine("second-live"));
}

// Creates a QCoreApplication, so the test needs no display. The moc file is included below because
// the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_LogcatHistory)
#include "tst_logcathistory.moc"
