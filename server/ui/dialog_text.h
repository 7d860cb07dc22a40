// Helpers the dialogs share: texts of the string table, GBK conversion of the model's names,
// and the whole-number field check with its range prompt.
#pragma once

#include <QLineEdit>
#include <QString>
#include <string>

#include "platform/types/wintypes.h"

class Prompt;

// The text of `id` in the current language.
QString DialogText(UINT id);
QString FromGbk(const std::string& text);
std::string ToGbk(const QString& text);

// Reads a whole number within [minimum, maximum] from `field`; otherwise shows the range
// prompt, gives the field the focus and returns false.
bool ReadWholeNumber(QLineEdit& field, long long minimum, long long maximum, Prompt& prompt,
                     long long* value);
