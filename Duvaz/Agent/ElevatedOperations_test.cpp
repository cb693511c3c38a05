#include "Duvaz/Agent/ElevatedOperations.h"

#include <gtest/gtest.h>

namespace Duvaz {
namespace {

TEST(ElevatedAgent, InitializeElevationSupportSucceeds) { EXPECT_TRUE(InitializeElevationSupport()); }

}  // namespace
}  // namespace Duvaz
