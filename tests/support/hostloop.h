#pragma once

// Runs an automation host in a stand-in server process until its bus connection closes, which
// is how the tests and benchmarks that start such a process end it.

#include "automation/automationhost.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QTimer>

#include <cstdio>

namespace zavrix::test {

inline int serveUntilBusCloses(QCoreApplication& app, AutomationHost& host, QDBusConnection bus,
                               int checkPeriodMs) {
    if (!host.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(host.errorString()));
        return 1;
    }
    QTimer busCheck;
    QObject::connect(&busCheck, &QTimer::timeout, &app, [bus] {
        if (!bus.isConnected())
            QCoreApplication::exit(0);
    });
    busCheck.start(checkPeriodMs);
    return app.exec();
}

} // namespace zavrix::test
