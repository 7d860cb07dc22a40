// Texts of the main frame that follow from the document: the document's title and when the
// status bar's tag-total pane is rewritten.
#pragma once

#include <optional>
#include <string>

#include "platform/types/wintypes.h"

// The document's title: the file name of its path (without folders), or `untitled` for a
// document that has no file yet.
std::string DocumentTitleOf(const std::string& pathName, const std::string& untitled);

// The window title: the document's title (with its " *" while modified) and the program's.
std::string FrameTitle(const std::string& documentTitle, const std::string& programTitle);

// The tag-total pane: written the first time, then only when the total differs from the one
// shown last.
class TagTotalPane {
public:
    // True when the pane must be rewritten for `total`; remembers it as shown.
    bool Update(LONG total);

private:
    std::optional<LONG> shown_;
};
