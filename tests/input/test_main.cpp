#include <QCoreApplication>

#include <gtest/gtest.h>

// The key file's watcher and the bus need an event loop.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
