// The facts the report run adds to the record before it reads the crash report: the reporter's
// account, the system fields and the two UUIDs; and the maker's internal project rule applied after
// reading.
#pragma once

#include "report-dialog/Core/Report.h"
#include "report-dialog/Core/SystemFacts.h"
#include "report-dialog/Core/UserDefaults.h"

// The application's version as the report shows it.
inline constexpr unsigned kReportAppVersion[3] = {1, 5, 5};
// What "OS.Platform" holds when the command line named no platform.
inline constexpr char kThisPlatform[] = "Linux";

// Inside the maker's network, when field 2 (EnteredBy) is still unset: the user default "EnteredBy"
// (when it fits 256 bytes), else the user's login name when there is one.
void SetReporterAccount(CReport* report, bool insideNetwork, const UserDefaults& defaults);

// In this order, each replacing: "ZentrovaError.Version"; "OS.Platform" unless the record has one;
// "OS.Family" ("%s %u.%u"), "OS.Build" ("%s %u.%u.%u (%s)"), "OS.Bits", "Mem.Physical",
// "Mem.Grouping"; only when "OS.Platform" was not there before: "CPU.Vendor", "CPU.Brand",
// "CPU.Signature" ("%s %08X"), "CPU.LogicalProcessors", "CPU.ClockRate.Grouping"; then "User.UUID"
// (the user default "UserUUID" when it fits 64 bytes, else a new one, which is stored) and a new
// "Report.UUID".
void AddSystemFields(CReport* report, const SystemFacts& facts, const UserDefaults& defaults);

// The project numbers of the maker's own internal rule, and the accounts it names.
struct InternalProject {
    const char* projectId;
    const char* defaultAssignee;
};
const InternalProject* InternalProjects(size_t* count);
const char* const* InternalTeam(size_t* count);
// When field 9 (ProjectId) names one of the internal projects: ".Mac Team" leaves field 0, the
// team's accounts join it (not as primary), and field 7 becomes the project's default assignee.
// Answers whether the rule applied. Only for a run inside the maker's network.
bool ApplyInternalProjectRule(CReport* report);
