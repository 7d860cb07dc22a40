// The command line's reading of the values it is asked to write. The interactive client reads a
// text leniently (text without digits is 0, integers keep their low bits); a script must not
// write 0 because it passed a word, so the command line checks each text first and hands the
// engine a text that its reading turns into exactly the value meant.
#pragma once

#include <string>

#include "platform/types/variant.h"

namespace vistel::cli {

// Checks `text` as a value of type `target` (an array type takes the "[1, 2] [3, 4]" form; an
// empty element keeps its value). True with *forEngine set to the text to write; false with
// *why saying what is wrong. Types the command line does not check (strings, and those the
// engine cannot write) pass unchanged.
bool CheckWriteText(const std::u16string& text, VARTYPE target, std::u16string* forEngine,
                    std::string* why);

}  // namespace vistel::cli
