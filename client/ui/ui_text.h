// Window texts from the client's string table, as Qt strings.
#pragma once

#include <QString>
#include <string>

#include "platform/types/wintypes.h"

namespace vistel {

QString UiText(UINT id);
// The text with "%1", "%2" replaced by the arguments.
QString UiText(UINT id, const QString& arg1, const QString& arg2 = QString());
QString ToQString(const std::u16string& s);
std::u16string ToU16(const QString& s);
// A filter of the form "description|pattern|...|" as a Qt file dialog filter.
QString FileFilter(UINT id);

}  // namespace vistel
