/*
 * Starts googletest with a PrivateBus registered as a global environment, which googletest owns
 * and sets up before the first test runs.
 */
#include "privatebus.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
#ifdef ZAVRIX_TEST_SERVICE_FILE
    ::testing::AddGlobalTestEnvironment(
        new zavrix::testing::PrivateBus(QStringLiteral(ZAVRIX_TEST_SERVICE_FILE)));
#else
    ::testing::AddGlobalTestEnvironment(new zavrix::testing::PrivateBus);
#endif
    return RUN_ALL_TESTS();
}
