// The client's remembered settings (window layout, item and event views, add-item options, the
// last folder), in the per-user profile of company "Tarvex", application "Vistel".
#pragma once

#include <string>

#include "platform/profile/profile.h"

namespace vistel {

struct ClientSettings {
    // "Main Window"
    int x = 10, y = 10;
    int cx = 0, cy = 0;    // defaults: half the screen
    int state = 0;         // -1 minimized, 1 maximized
    int groupsWidth = 0;   // default: a third of the window width
    int eventsHeight = 0;  // default: half the window height
    int toolbar = 1, statusBar = 1;
    // "Item View"
    int itemColumns[6] = {120, 120, 120, 120, 120, 120};
    int sortColumn = 0, sortOrder = 0;
    int updateInterval = 250;
    // "Event View"
    int eventColumns[3] = {120, 120, 120};
    int logErrorsOnly = 0;
    // "Add Items"
    int autoValidate = 0, browseFlat = 0;
    // "Paths"
    std::u16string openFile;

    // Reads every key; missing keys take the defaults (the screen-dependent ones from the
    // given screen size).
    void Load(const tx::Profile& profile, int screenWidth, int screenHeight);
    bool Save(const tx::Profile& profile) const;
};

// The profile of the client: HKEY_CURRENT_USER\Software\Tarvex\Vistel.
tx::Profile ClientProfile();

}  // namespace vistel
