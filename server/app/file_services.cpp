#include "server/app/file_services.h"

#include "server/files/protocol/protocol.h"

bool DefinitionLoader::LoadAll(const std::string& exeFolder, const std::string& folder) {
    return ProtocolRegistry::Instance().LoadAll(exeFolder, folder);
}

void DefinitionLoader::DestroyAll() {
    ProtocolRegistry::Instance().Clear();
}

FileServices::FileServices(Prompt* prompt) : projectFile_(prompt) {
    model_services::SetProjectFiles(&projectFile_);
}

FileServices::~FileServices() {
    model_services::SetProjectFiles(nullptr);
}
