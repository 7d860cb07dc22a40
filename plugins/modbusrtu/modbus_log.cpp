// Repeat filter of the plug-in's log lines.
#include <algorithm>

#include "plugins/modbusrtu/modbus_rtu.h"

namespace modbusrtu {

// Searches the remembered lines for an exact match and compares its last admission time with the
// quiet period.
bool RepeatFilter::Admit(const std::string& line, uint64_t nowMs) {
    auto same = std::find_if(recent_.begin(), recent_.end(),
                             [&](const Entry& entry) { return entry.line == line; });
    if (same != recent_.end()) {
        // Refusals leave the time unchanged, so a constantly repeated line still reappears:
        // admitted at 0 with 60000 quiet, it is refused at 59999 and admitted at 60000.
        if (nowMs - same->at < quietMs_) {
            return false;
        }
        same->at = nowMs;
        return true;
    }
    if (recent_.size() == kRemembered) {
        // Forget the line admitted longest ago.
        recent_.erase(std::min_element(recent_.begin(), recent_.end(),
                                       [](const Entry& a, const Entry& b) { return a.at < b.at; }));
    }
    recent_.push_back({line, nowMs});
    return true;
}

}  // namespace modbusrtu
