// Name matching of the browse filters.
#pragma once

#include <string_view>

namespace tx {

// Does name match the browse filter? "*" any run of characters, "?" one character, "#" one
// decimal digit, "[...]" one character of a set ("[!...]" one outside it, "a-z" a range); any
// other character itself. Without case sensitivity letters compare upper-cased.
bool WildcardMatch(std::u16string_view name, std::u16string_view filter, bool caseSensitive);

}  // namespace tx
