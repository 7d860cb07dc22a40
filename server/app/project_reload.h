// Reloading the open project from its file (SIGHUP, or a service manager's reload): the file
// is checked first, so that a file that would not open leaves the running project as it is.
#pragma once

#include <string>

// Whether the project file would be read at all (a regular file, not too large, well-formed
// XML with a Project root); else false with the reason in *reason.
bool ProjectFileReadable(const std::string& path, std::string* reason);

// Keeps what clients use while the project is reopened (filled in by the OPC bridge's hold on
// the tags that clients' items refer to). The default keeps nothing.
class ReloadHold {
public:
    virtual ~ReloadHold() = default;
    virtual void Begin() {}
    virtual void End() {}
};
