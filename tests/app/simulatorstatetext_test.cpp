// The texts the window and the console give about the simulator, without a display.

#include "app/simulatorstatetext.h"

#include <QTest>

using namespace zavrix;

// Both enums are columns in the tables below, and QTest passes columns through QVariant.
Q_DECLARE_METATYPE(zavrix::Freshness)
Q_DECLARE_METATYPE(zavrix::SimulatorState)

class SimulatorStateTextTest : public QObject {
    Q_OBJECT
private slots:
    void textsFollowTheFreshness_data();
    void textsFollowTheFreshness();
    void consoleLineOnEachChange_data();
    void consoleLineOnEachChange();
};

// Each row gives the three inputs, then the state and the two texts expected from them.
void SimulatorStateTextTest::textsFollowTheFreshness_data() {
    QTest::addColumn<Freshness>("freshness");
    // Splits Inactive in two: with true the simulator was there and is Gone, with false it is
    // NotSeen.
    QTest::addColumn<bool>("simActive");
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<SimulatorState>("state");
    QTest::addColumn<QString>("servicesPart");
    QTest::addColumn<QString>("toolTip");
    QTest::newRow("active") << Freshness::Active << true << qint64(0) << SimulatorState::Active
                            << ""
                            << "Simulator active";
    // The services part is the short form, without the word Simulator; the tool tip carries the
    // whole sentence.
    QTest::newRow("frozen 4 s") << Freshness::Frozen << true << qint64(4) << SimulatorState::Frozen
                                << "frozen 4 s"
                                << "Simulator frozen for 4 s: the area has not changed";
    QTest::newRow("gone 12 s") << Freshness::Inactive << true << qint64(12) << SimulatorState::Gone
                               << "Simulator gone 12 s ago"
                               << "Simulator gone 12 s ago: values are the last ones read";
    // Without an earlier simulator there is no time to count from, so the services part stays
    // empty and the tool tip gives no seconds.
    QTest::newRow("never seen") << Freshness::Inactive << false << qint64(0)
                                << SimulatorState::NotSeen << ""
                                << "Simulator not running: no shared-memory area yet";
    // A clock that stepped back shows 0, not a negative count.
    QTest::newRow("gone, clock stepped back")
        << Freshness::Inactive << true << qint64(-3) << SimulatorState::Gone
        << "Simulator gone 0 s ago"
        << "Simulator gone 0 s ago: values are the last ones read";
}

void SimulatorStateTextTest::textsFollowTheFreshness() {
    QFETCH(Freshness, freshness);
    QFETCH(bool, simActive);
    QFETCH(qint64, seconds);
    QFETCH(SimulatorState, state);
    QFETCH(QString, servicesPart);
    QFETCH(QString, toolTip);
    // Checks the two steps in turn: freshness and flag give the state, then the state and the
    // seconds give the texts. A wrong state stops the row here, before its texts are compared.
    QCOMPARE(simulatorState(freshness, simActive), state);
    const SimulatorStateTexts texts = simulatorStateTexts(state, seconds);
    QCOMPARE(texts.servicesPart, servicesPart);
    QCOMPARE(texts.toolTip, toolTip);
}

// An empty line means that the console prints nothing for that change.
void SimulatorStateTextTest::consoleLineOnEachChange_data() {
    QTest::addColumn<SimulatorState>("from");
    QTest::addColumn<SimulatorState>("to");
    QTest::addColumn<QString>("line");
    // The first opening is announced by the caption's line ("status: Zavrix ...").
    QTest::newRow("first opening") << SimulatorState::NotSeen << SimulatorState::Active << "";
    // Staying in one state gives no line, so repeated checks of a simulator that is gone do not
    // fill the console.
    QTest::newRow("no change") << SimulatorState::Gone << SimulatorState::Gone << "";
    QTest::newRow("freezes") << SimulatorState::Active << SimulatorState::Frozen
                             << "status: simulator frozen: the area has not changed";
    QTest::newRow("thaws") << SimulatorState::Frozen << SimulatorState::Active
                           << "status: simulator active";
    QTest::newRow("quits") << SimulatorState::Active << SimulatorState::Gone
                           << "status: simulator gone: values are the last ones read";
    // The line depends on the state reached: leaving Frozen or Active for Gone gives the same
    // words.
    QTest::newRow("quits while frozen") << SimulatorState::Frozen << SimulatorState::Gone
                                        << "status: simulator gone: values are the last ones read";
    // Unlike the first opening, a return from Gone has its own line.
    QTest::newRow("comes back") << SimulatorState::Gone << SimulatorState::Active
                                << "status: simulator active";
}

void SimulatorStateTextTest::consoleLineOnEachChange() {
    QFETCH(SimulatorState, from);
    QFETCH(SimulatorState, to);
    QFETCH(QString, line);
    // The function gets both states as arguments, so the rows do not depend on each other or on
    // their order.
    QCOMPARE(simulatorStateLine(from, to), line);
}

// Runs without any application object, so the functions under test must work without an event
// loop.
QTEST_APPLESS_MAIN(SimulatorStateTextTest)
#include "simulatorstatetext_test.moc"
