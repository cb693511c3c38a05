// The main of every Duvaz test program (cmake/Modules.cmake links it in place of GoogleTest's): before
// the first test, the analytics service and the statistics announce point at a sink on 127.0.0.1, so
// a usage report from the code under test never leaves the machine, whichever test program sends it.
#include <gtest/gtest.h>

#include "Duvaz/Usage/AnalyticsSink.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Duvaz::Test::AnalyticsSinkEnvironment);
    return RUN_ALL_TESTS();
}
