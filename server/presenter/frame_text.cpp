/*
 * Builds the document and window titles and spares the status bar needless rewrites by remembering
 * the last total.
 */
#include "server/presenter/frame_text.h"

std::string DocumentTitleOf(const std::string& pathName, const std::string& untitled) {
    if (pathName.empty())
        return untitled;
    auto slash = pathName.find_last_of("/\\");
    std::string name = slash == std::string::npos ? pathName : pathName.substr(slash + 1);
    // A path ending in a slash leaves no name and counts as untitled.
    return name.empty() ? untitled : name;
}

std::string FrameTitle(const std::string& documentTitle, const std::string& programTitle) {
    if (documentTitle.empty())
        return programTitle;
    return documentTitle + " - " + programTitle;
}

bool TagTotalPane::Update(LONG total) {
    if (shown_ && *shown_ == total)
        return false;
    shown_ = total;
    return true;
}
