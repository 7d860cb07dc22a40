// What went wrong while reading a protocol definition or project file. The readers keep what
// they could read and tell a FileReport, which turns each problem into a message for the user.
#pragma once

#include <string>
#include <vector>

// The problems, with the texts each one brings in `args` (args[0] is always the file's path).
enum class FileProblem {
    CannotRead,            // the system's reason
    NotRegularFile,        // (a folder, a pipe or a device)
    TooLarge,              // the most bytes such a file may have
    NotXml,                // the parser's reason
    NoProjectRoot,         //
    NestingTooDeep,        // the deepest nesting read
    TagsLeftOut,           // how many, the first few names
    DriversLeftOut,        // the drivers with their reason
    ProtocolNotXml,        // the parser's reason
    ProtocolNoDefinition,  //
    PluginNotLoaded,       // the plug-in's path
};

class FileReport {
public:
    virtual ~FileReport() = default;
    // Texts are in the process's ANSI code page.
    virtual void Problem(FileProblem problem, const std::vector<std::string>& args) = 0;
};

// A file system path (UTF-8) as message text in the process's ANSI code page.
std::string PathText(const std::string& path);
