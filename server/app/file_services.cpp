/*
 * Turns file problems into message boxes and links the file readers to the application. A problem
 * code selects a string id, that id's text gets its arguments filled in, and the prompt shows the
 * result. FileServices ties the parts together and publishes its project file to the model for as
 * long as it lives.
 */
#include "server/app/file_services.h"

#include "server/app/string_ids.h"
#include "server/files/protocol/protocol.h"

namespace {

UINT MessageId(FileProblem problem) {
    switch (problem) {
        case FileProblem::CannotRead:
            return IDS_FILE_CANNOT_READ;
        case FileProblem::NotRegularFile:
            return IDS_FILE_NOT_REGULAR;
        case FileProblem::TooLarge:
            return IDS_FILE_TOO_LARGE;
        case FileProblem::NotXml:
            return IDS_PROJECT_NOT_XML;
        case FileProblem::NoProjectRoot:
            return IDS_PROJECT_NO_ROOT;
        case FileProblem::NestingTooDeep:
            return IDS_PROJECT_TOO_DEEP;
        case FileProblem::TagsLeftOut:
            return IDS_PROJECT_TAGS_LEFT_OUT;
        case FileProblem::DriversLeftOut:
            return IDS_PROJECT_DRIVERS_LEFT_OUT;
        case FileProblem::ProtocolNotXml:
            return IDS_PROTOCOL_NOT_XML;
        case FileProblem::ProtocolNoDefinition:
            return IDS_PROTOCOL_NO_DEFINITION;
        case FileProblem::PluginNotLoaded:
            return IDS_PLUGIN_NOT_LOADED;
    }
    // Reached only by a value without a case above, which is then reported as an unreadable file.
    return IDS_FILE_CANNOT_READ;
}

// "%1" to "%9" become the arguments, in one pass, so that an argument's own text is kept as it
// stands.
std::string Substitute(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        // A final "%", "%0" and the first "%" of "%%" fail this test and are copied, so "%%1" with
        // argument "a" gives "%a".
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] >= '1' &&
            format[i + 1] <= '9') {
            size_t index = static_cast<size_t>(format[i + 1] - '1');
            // A placeholder without an argument vanishes: "%2" with one argument gives index 1,
            // which is not below 1.
            if (index < args.size())
                out += args[index];
            ++i;
            continue;
        }
        out += format[i];
    }
    return out;
}

}  // namespace

FileMessage DescribeFileProblem(FileProblem problem, const std::vector<std::string>& args) {
    UINT id = MessageId(problem);
    return {id, Substitute(ServerText(id), args)};
}

void FileMessages::Problem(FileProblem problem, const std::vector<std::string>& args) {
    // Without a prompt the problem is dropped before any text is built.
    if (!prompt_)
        return;
    FileMessage message = DescribeFileProblem(problem, args);
    prompt_->Show(message.id, message.text, MB_OK | MB_ICONEXCLAMATION);
}

bool DefinitionLoader::LoadAll(const std::string& exeFolder, const std::string& folder) {
    return ProtocolRegistry::Instance().LoadAll(exeFolder, folder, report_);
}

void DefinitionLoader::DestroyAll() {
    ProtocolRegistry::Instance().Clear();
}

FileServices::FileServices(Prompt* prompt)
    : messages_(prompt), protocols_(&messages_), projectFile_(prompt, &messages_) {
    model_services::SetProjectFiles(&projectFile_);
}

FileServices::~FileServices() {
    // Runs before the members are destroyed, so the model's pointer is cleared while projectFile_
    // still exists.
    model_services::SetProjectFiles(nullptr);
}
