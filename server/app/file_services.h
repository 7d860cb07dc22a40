// The program's file services: the protocol definitions of the Protocol folder and the project
// file reader and writer, installed for the application and the document, and the messages that
// tell what was wrong with a file that was read.
#pragma once

#include <string>
#include <vector>

#include "server/app/app.h"
#include "server/files/project/project_file.h"
#include "server/files/protocol/file_report.h"

// The message of a file problem: its string-table number and its text with the arguments put
// in ("%1" is the file's path).
struct FileMessage {
    UINT id;
    std::string text;
};
FileMessage DescribeFileProblem(FileProblem problem, const std::vector<std::string>& args);

// Shows every file problem as a warning through a prompt.
class FileMessages : public FileReport {
public:
    explicit FileMessages(Prompt* prompt) : prompt_(prompt) {}
    void Problem(FileProblem problem, const std::vector<std::string>& args) override;

private:
    Prompt* prompt_;
};

// Loads the protocol definitions (and their plug-ins) into the process-wide registry, telling
// the files that are no definition and the plug-ins that do not load.
class DefinitionLoader : public ProtocolLoader {
public:
    explicit DefinitionLoader(FileReport* report = nullptr) : report_(report) {}
    bool LoadAll(const std::string& exeFolder, const std::string& folder) override;
    void DestroyAll() override;

private:
    FileReport* report_;
};

// Owns the project file service and installs it for the model while alive.
class FileServices {
public:
    explicit FileServices(Prompt* prompt);
    ~FileServices();
    FileServices(const FileServices&) = delete;
    FileServices& operator=(const FileServices&) = delete;

    ProtocolLoader* Protocols() { return &protocols_; }

private:
    FileMessages messages_;
    DefinitionLoader protocols_;
    ProjectFile projectFile_;
};
