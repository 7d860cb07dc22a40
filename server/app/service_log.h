// Lines of the program's log on standard error. Under a service manager whose journal reads
// standard error (JOURNAL_STREAM names that very stream), each line starts with its syslog
// priority as "<N>", which the journal takes as the line's level; on a terminal the lines stay
// plain.
#pragma once

#include <string>

#include "platform/types/wintypes.h"

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// The level of a message box's text by its icon: stop is an error, exclamation a warning,
// question a notice, anything else information.
LogLevel LevelOfMessageBox(UINT flags);

// Writes one line (UTF-8, without its newline) to standard error.
void LogLine(LogLevel level, const std::string& text);

// Whether standard error is the journal's stream (checked once per process).
bool StandardErrorIsJournal();
