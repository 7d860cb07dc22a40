// What kind of COM server a module path registers as.
#pragma once

#include <string_view>

namespace tx {

enum class ModuleKind { LocalServer, InprocServer, Unknown };

// ".exe", or a file name without any extension (programs here have none): a local server;
// ".dll" or ".so": an in-process server; anything else: unknown. Case is ignored.
ModuleKind ClassifyModulePath(std::u16string_view path);

}  // namespace tx
