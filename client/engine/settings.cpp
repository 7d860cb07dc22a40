// Reading and writing the client's settings keys.
#include "client/engine/settings.h"

#include <string>

#include "client/engine/engine.h"

namespace vistel {

namespace {

// Column widths are stored under their index as the name, "0" to "5" for items and "0" to "2" for
// events. Load and Save must keep using the same names.
std::u16string Number(int n) {
    std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

}  // namespace

tx::Profile ClientProfile() {
    return tx::Profile(kCompanyKey, kApplicationKey);
}

void ClientSettings::Load(const tx::Profile& p, int screenWidth, int screenHeight) {
    const char16_t* main = u"Main Window";
    x = p.GetInt(main, u"x", 10);
    y = p.GetInt(main, u"y", 10);
    // Read before the pane sizes, whose defaults derive from the window size. On a 1920 by 1080
    // screen with nothing stored, cx is 960 and cy 540, so groupsWidth becomes 320 and
    // eventsHeight 270. A stored cx of 900 makes the default groupsWidth 300.
    cx = p.GetInt(main, u"cx", screenWidth / 2);
    cy = p.GetInt(main, u"cy", screenHeight / 2);
    state = p.GetInt(main, u"State", 0);
    groupsWidth = p.GetInt(main, u"Groups", cx / 3);
    eventsHeight = p.GetInt(main, u"Events", cy / 2);
    toolbar = p.GetInt(main, u"Toolbar", 1);
    statusBar = p.GetInt(main, u"Status Bar", 1);
    for (int i = 0; i < 6; ++i)
        itemColumns[i] = p.GetInt(u"Item View", Number(i), 120);
    sortColumn = p.GetInt(u"Item View", u"Sort Column", 0);
    sortOrder = p.GetInt(u"Item View", u"Sort Order", 0);
    updateInterval = p.GetInt(u"Item View", u"Update Interval", 250);
    for (int i = 0; i < 3; ++i)
        eventColumns[i] = p.GetInt(u"Event View", Number(i), 120);
    logErrorsOnly = p.GetInt(u"Event View", u"Log Errors Only", 0);
    autoValidate = p.GetInt(u"Add Items", u"Auto Validate", 0);
    browseFlat = p.GetInt(u"Add Items", u"Browse Flat", 0);
    openFile = p.GetString(u"Paths", u"Open File", u"");
}

bool ClientSettings::Save(const tx::Profile& p) const {
    const char16_t* main = u"Main Window";
    // The && chain stops at the first failed write, so the main window values after it are not
    // written.
    bool ok = p.WriteInt(main, u"x", x) && p.WriteInt(main, u"y", y) &&
              p.WriteInt(main, u"cx", cx) && p.WriteInt(main, u"cy", cy) &&
              p.WriteInt(main, u"State", state) && p.WriteInt(main, u"Groups", groupsWidth) &&
              p.WriteInt(main, u"Events", eventsHeight) && p.WriteInt(main, u"Toolbar", toolbar) &&
              p.WriteInt(main, u"Status Bar", statusBar);
    // From here on the write stands left of ok and therefore runs even after an earlier failure;
    // swapping the two would skip it. One failed write makes the final result false, but values
    // already written stay.
    for (int i = 0; i < 6; ++i)
        ok = p.WriteInt(u"Item View", Number(i), itemColumns[i]) && ok;
    ok = p.WriteInt(u"Item View", u"Sort Column", sortColumn) && ok;
    ok = p.WriteInt(u"Item View", u"Sort Order", sortOrder) && ok;
    ok = p.WriteInt(u"Item View", u"Update Interval", updateInterval) && ok;
    for (int i = 0; i < 3; ++i)
        ok = p.WriteInt(u"Event View", Number(i), eventColumns[i]) && ok;
    ok = p.WriteInt(u"Event View", u"Log Errors Only", logErrorsOnly) && ok;
    ok = p.WriteInt(u"Add Items", u"Auto Validate", autoValidate) && ok;
    ok = p.WriteInt(u"Add Items", u"Browse Flat", browseFlat) && ok;
    ok = p.WriteString(u"Paths", u"Open File", openFile) && ok;
    return ok;
}

}  // namespace vistel
