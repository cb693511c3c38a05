// The journal of one install run's changes on disk, so that a killed run can be put back by the
// next: every creation ("C path") and move ("M from to") is written before it happens, and "R" once
// a resolution's moves are all made; "P pid" heads it. Paths are percent-encoded, one line per write. The journal goes
// when the run's deletes or its undo end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace InstallJournal {

// The setting naming the folder of the journals; without it, or empty, the folder is
// "<application folder>/InstallJournals". A relative value is taken below the application folder.
inline constexpr const char* kFolderSetting = "install_journal_folder";
std::string GetFolder();
// The journal of the run for the user path: "<folder>/<FNV-1a-64 of the path, 16 hex>.txt".
std::string PathFor(const std::string& userPath);

void RecordCreate(const std::string& path);
void RecordMove(const std::string& from, const std::string& to);
void RecordResolved();
// The run's changes are final or undone: the journal goes.
void Finish();
// A new run: the next recorder recovers first.
void Reset();

// Puts a killed run's changes back once per run: without "R" its moves undone last to first, then
// its created paths deleted, deepest first; with "R" only the objects it put aside are deleted. A torn
// last line is ignored. True when there was a journal.
bool RecoverOnce();
// At a start, before any run: puts back every journal in the folder whose process is gone (a run
// killed with the program that ran it, whose next run may never come). The number put back.
size_t RecoverAbandoned();

struct Entry {
    char kind;  // 'C', 'M', 'R' or 'P' (the run's process id in first)
    std::string first;
    std::string second;
};
// The whole lines of a journal text.
std::vector<Entry> Parse(const std::string& text);

}  // namespace InstallJournal
