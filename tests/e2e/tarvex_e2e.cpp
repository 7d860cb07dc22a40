// The server program exactly as `tarvex` runs it, plus what only the end-to-end tests need:
// edits from outside, in place of the window. When TX_E2E_COMMANDS names a file, a second start
// of the program (which hands over to this one) makes the main thread carry out the file's
// lines and empty it. A line is
// "delete DEVICE.GROUP....TAG" (the tag's item ID), which deletes that tag as the tag list's
// Delete does.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/types/codepage.h"
#include "server/app/app.h"
#include "server/app/program.h"

namespace {

// The tag of a dotted item ID and its group, or null.
OTag* FindTagById(CDoc& doc, const std::string& id, OTagGroup** owner) {
    std::vector<std::string> parts;
    std::stringstream in(id);
    for (std::string part; std::getline(in, part, '.');)
        parts.push_back(part);
    if (parts.size() < 2)
        return nullptr;
    OTagGroup* group = doc.FindDevice(parts[0]);
    for (size_t i = 1; group && i + 1 < parts.size(); ++i)
        group = group->FindGroup(parts[i]);
    *owner = group;
    return group ? group->FindTag(parts.back()) : nullptr;
}

// Runs on the main thread, as the window's edits do.
void RunCommands(CTarvexApp& app) {
    const char* path = std::getenv("TX_E2E_COMMANDS");
    if (!path || !*path || !app.Document()) {
        std::fputs("tarvex: a second start asked for the running server\n", stdout);
        std::fflush(stdout);
        return;
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    in.close();
    std::ofstream(path, std::ios::trunc).close();
    for (const std::string& line : lines) {
        if (line.rfind("delete ", 0) == 0) {
            // Item IDs arrive as UTF-8; the model keeps GBK.
            std::string id = WideToMultiByte(Utf8ToWide(line.substr(7)), CP_GBK);
            OTagGroup* group = nullptr;
            OTag* tag = FindTagById(*app.Document(), id, &group);
            if (tag) {
                // As in the window: the group selected in the tree, the tag in its list.
                app.Document()->Selection = group;
                app.Document()->DeleteTags({tag});
            }
            std::fprintf(stdout, "tarvex: %s %s\n", tag ? "deleted" : "no tag", line.c_str() + 7);
        } else if (!line.empty()) {
            std::fprintf(stdout, "tarvex: unknown command %s\n", line.c_str());
        }
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    AppServices frontEnd;
    frontEnd.activate = RunCommands;
    return RunServerProgram(argc, argv, std::move(frontEnd));
}
