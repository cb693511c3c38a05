/*
 * Runs the preference readers and the report application lookup without ever installing a crash
 * handler. The first test writes the consent value through SRegCompat and reads it back, and the
 * second drives the shared handler instance and destroys it at the end.
 */
#include "Duvaz/Agent/CrashHandler.h"

#include <gtest/gtest.h>

#include "Shared/Shared/SRegCompat/SRegCompat.h"

namespace Duvaz {
namespace {

TEST(AgentCrashHandler, ConsentIsOffUntilTheUserGivesIt) {
    // Removing the value first makes the missing case independent of what an earlier run left
    // behind.
    SRegCompat::DeleteValue(kCrashReportConsentKey, kCrashReportConsentValue);
    EXPECT_FALSE(ReadCrashReportConsent());
    ASSERT_TRUE(SRegCompat::WriteInteger(kCrashReportConsentKey, kCrashReportConsentValue, 1));
    EXPECT_TRUE(ReadCrashReportConsent());
    ASSERT_TRUE(SRegCompat::WriteInteger(kCrashReportConsentKey, kCrashReportConsentValue, 0));
    EXPECT_FALSE(ReadCrashReportConsent());
    ASSERT_TRUE(SRegCompat::WriteString(kCrashReportConsentKey, kCrashReportConsentValue, "True"));
    EXPECT_TRUE(ReadCrashReportConsent());
    ASSERT_TRUE(SRegCompat::WriteString(kCrashReportConsentKey, kCrashReportConsentValue, "later"));
    EXPECT_FALSE(ReadCrashReportConsent());
    SRegCompat::DeleteValue(kCrashReportConsentKey, kCrashReportConsentValue);
    // Nothing here writes this preference, so the check relies on it being unset where the tests
    // run.
    EXPECT_FALSE(ReadExceptionHandlerDisabled());
}

TEST(AgentCrashHandler, LocateLooksBesideTheBundleOnly) {
    CrashHandler& handler = CrashHandler::Instance();
    handler.SetSearchFlags(true, true);
    EXPECT_FALSE(handler.Locate("/nonexistent-folder", "Zentrova Error.app"));
    EXPECT_TRUE(handler.FoundPath().empty());
    EXPECT_FALSE(handler.SetProductInfoCallback(nullptr));
    EXPECT_FALSE(handler.IsEnabled());
    CrashHandler::Destroy();
}

}  // namespace
}  // namespace Duvaz
