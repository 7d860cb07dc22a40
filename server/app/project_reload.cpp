/*
 * Parses the file into a temporary document, so the check leaves the open project untouched, and
 * reports the first obstacle as text. *reason is written only on failure.
 */
#include "server/app/project_reload.h"

#include "server/files/project/project_file.h"
#include "server/files/xml/xmldoc.h"

bool ProjectFileReadable(const std::string& path, std::string* reason) {
    CXmlDoc xml;
    bool wellFormed = xml.LoadFile(path, {kMaxProjectFileBytes, true});
    // Load failures come first because they have their own wording; None only means that the file
    // was read, so the parse result is still tested below.
    switch (xml.LastLoadFailure()) {
        case CXmlDoc::LoadFailure::None:
            break;
        case CXmlDoc::LoadFailure::CannotOpen:
            *reason = "it cannot be opened";
            return false;
        case CXmlDoc::LoadFailure::NotRegularFile:
            *reason = "it is not a regular file";
            return false;
        case CXmlDoc::LoadFailure::TooLarge:
            *reason = "it is larger than " + std::to_string(kMaxProjectFileBytes) + " bytes";
            return false;
        case CXmlDoc::LoadFailure::NotMarkup:
        case CXmlDoc::LoadFailure::ReadError:
            *reason = xml.ResultText();
            return false;
    }
    if (!wellFormed) {
        *reason = "it is not well-formed XML (" + xml.ResultText() + ")";
        return false;
    }
    if (!xml.FindElement("Project")) {
        *reason = "it has no Project element";
        return false;
    }
    return true;
}
