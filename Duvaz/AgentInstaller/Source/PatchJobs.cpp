#include "Duvaz/AgentInstaller/Source/PatchJobs.h"

#include "Duvaz/AgentInstaller/Source/InstallerText.h"

namespace {

bool NotAvailable(InstallerJob& job, const char* place) {
    job.ReportStatus(InstallerStatus(
        kInstallerError, FormatLocalizedString("{InstallFailed} {ContactTechSupport} (%s: no patch support)", place),
        {111, ""}));
    return false;
}

}  // namespace

bool PatchJob::Run() { return NotAvailable(*this, "PatchJob::Execute"); }

bool PatchSetupJob::Run() { return NotAvailable(*this, "PatchSetupJob::Execute"); }

bool CopyPatchJob::Run() { return NotAvailable(*this, "CopyPatchJob::Execute"); }
