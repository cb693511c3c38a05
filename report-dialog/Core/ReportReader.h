// The reader of crash report files: every tag of the file becomes a value of the record's key of the
// same name (appended, id -1).
//
// A tag is the first thing on its line after blanks (spaces and tabs): "<", a name of A-Z, a-z, 0-9,
// '_', '.' and '-', an optional ':' and ">". Without the colon it is a line tag whose value is the
// rest of its line (blanks trimmed at both ends); with it, it opens a block whose value runs to the
// next "<:" + the same name + ">" (compared byte for byte), less the blank lines at its ends; reading
// goes on just behind that marker, where a further tag may follow on the same line. Lines that start
// with anything else are passed over.
#pragma once

#include <cstddef>
#include <string>

#include "report-dialog/Core/Report.h"

// Reads the file at the record's report path. False when there is no report path, the file cannot be
// read or is empty, or a block lacks its closing marker (keys added before that stay); *error (when
// given) then says what failed.
bool ReadCrashReport(CReport* report, std::string* error = nullptr);
// The same over bytes in memory.
bool ParseCrashReport(const char* bytes, size_t size, CReport* report, std::string* error = nullptr);

// A block value's trim: from its end, blanks are passed over and each line end (CR LF, LF or CR) met
// goes with the blanks behind it, until a line with other content (which keeps its trailing blanks);
// from its start, a run of blanks followed by a line end goes as a whole, until the first line with
// other content (which keeps its leading blanks). [*begin, *end) shrinks in place.
void TrimBlockValue(const char* bytes, size_t* begin, size_t* end);
