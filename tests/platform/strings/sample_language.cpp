// A German language library for the string table tests.
#include "platform/strings/string_table.h"

namespace {

const tx::strings::StringEntry kTexts[] = {
    {57345, u"Bereit"},
    {63058, u"Standardsprache gewählt"},
};
TX_STRING_TABLE(0x0407, kTexts);

}  // namespace
