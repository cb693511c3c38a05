/*
 * Fills a report record with facts about the application, the machine and the user, and applies a
 * fixed project table to its assignees. Text reaches the record in two ways: as named keys,
 * written so that an older value is replaced, and as numbered fields. AddSystemFields looks for a
 * platform key before it writes one, and that one answer also decides whether the processor keys
 * are written. The user defaults are asked first for the account and the user's UUID, and a newly
 * made user UUID is written back to them.
 */
#include "report-dialog/Core/SystemFields.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "System/Platform/Folders.h"
#include "report-dialog/Core/Uuid.h"

namespace {

constexpr size_t kEnteredByBytes = 256;
constexpr size_t kUserUuidBytes = 64;

// The maker's tracker accounts (its own configuration, kept here in one place).
const InternalProject kProjects[] = {
    {"3", "client.lead"},
    {"10", "crash.triage"},
    {"36", "qa.lead"},
    {"55", "release.manager"},
};
// Each default assignee in kProjects is also listed here, so the account made primary by the rule
// has just joined the team's entries. Keep the two tables in step.
const char* const kTeam[] = {"crash.triage", "client.lead", "qa.lead", "build.engineer", "release.manager"};

void Replace(CReport* report, const char* name, const std::string& value) {
    report->AddKey(name, value.c_str(), -1, true);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // A longer result is cut to 511 characters and its NUL.
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return text;
}

}  // namespace

void SetReporterAccount(CReport* report, bool insideNetwork, const UserDefaults& defaults) {
    if (!insideNetwork || report->Field(kFieldEnteredBy) != nullptr) {
        return;
    }
    char account[kEnteredByBytes];
    if (defaults.ReadString(kEnteredByDefault, 0, account, sizeof(account))) {
        report->SetField(kFieldEnteredBy, account, -1);
        return;
    }
    std::string login;
    if (Zentrova::Platform::UserLoginName(&login) && !login.empty()) {
        report->SetField(kFieldEnteredBy, login.c_str(), -1);
    }
}

void AddSystemFields(CReport* report, const SystemFacts& facts, const UserDefaults& defaults) {
    Replace(report, "ZentrovaError.Version",
            Format("%u.%u.%u", kReportAppVersion[0], kReportAppVersion[1], kReportAppVersion[2]));
    // Asked before the key is written: afterwards the answer would be yes on every call and the
    // processor keys would never be added.
    const bool platformGiven = report->FindKey("OS.Platform") != nullptr;
    if (!platformGiven) {
        Replace(report, "OS.Platform", kThisPlatform);
    }
    const char* product = facts.productName.c_str();
    Replace(report, "OS.Family", Format("%s %u.%u", product, facts.major, facts.minor));
    Replace(report, "OS.Build",
            Format("%s %u.%u.%u (%s)", product, facts.major, facts.minor, facts.bugFix, facts.build.c_str()));
    Replace(report, "OS.Bits", "64");
    Replace(report, "Mem.Physical", Format("%llu", static_cast<unsigned long long>(facts.physicalMemory)));
    Replace(report, "Mem.Grouping", MemoryBand(facts.physicalMemory));
    if (!platformGiven) {
        Replace(report, "CPU.Vendor", facts.cpu.vendorName);
        Replace(report, "CPU.Brand", facts.cpu.brand);
        // The signature is padded to eight hex digits: 0x906EA becomes "000906EA".
        Replace(report, "CPU.Signature", Format("%s %08X", facts.cpu.vendorId.c_str(), facts.cpu.signature));
        Replace(report, "CPU.LogicalProcessors", Format("%u", LogicalProcessorCount(facts)));
        Replace(report, "CPU.ClockRate.Grouping", ClockBand(facts.clockRateHz));
    }
    char userUuid[kUserUuidBytes];
    if (!defaults.ReadString(kUserUuidDefault, 0, userUuid, sizeof(userUuid))) {
        MakeUuidText(userUuid, sizeof(userUuid));
        // Stored so that later reports carry the same user UUID, while Report.UUID is made anew on
        // each call.
        defaults.WriteString(kUserUuidDefault, 0, userUuid);
    }
    Replace(report, "User.UUID", userUuid);
    Replace(report, "Report.UUID", MakeUuidText());
}

const InternalProject* InternalProjects(size_t* count) {
    *count = sizeof(kProjects) / sizeof(kProjects[0]);
    return kProjects;
}

const char* const* InternalTeam(size_t* count) {
    *count = sizeof(kTeam) / sizeof(kTeam[0]);
    return kTeam;
}

bool ApplyInternalProjectRule(CReport* report) {
    const char* project = report->FieldText(kFieldProjectId);
    for (const InternalProject& internal : kProjects) {
        // The whole text is compared, so project "3" does not match "36".
        if (strcmp(project, internal.projectId) != 0) {
            continue;
        }
        const int32_t macTeam = report->FindAssignee(".Mac Team");
        // Index 0 is a valid position, so only a negative answer means that the entry is absent.
        if (macTeam >= 0) {
            report->RemoveAssignee(static_cast<uint32_t>(macTeam));
        }
        for (const char* member : kTeam) {
            report->AddTeamMember(member, false);
        }
        report->SetField(kFieldPrimaryAssignment, internal.defaultAssignee, -1);
        return true;
    }
    return false;
}
