// The program's file services: the protocol definitions of the Protocol folder and the project
// file reader and writer, installed for the application and the document.
#pragma once

#include "server/app/app.h"
#include "server/files/project/project_file.h"

// Loads the protocol definitions (and their plug-ins) into the process-wide registry.
class DefinitionLoader : public ProtocolLoader {
public:
    bool LoadAll(const std::string& exeFolder, const std::string& folder) override;
    void DestroyAll() override;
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
    DefinitionLoader protocols_;
    ProjectFile projectFile_;
};
