// The rules of the device dialog: the drivers it offers, the proposals for a new device, the
// station field from the protocol definition, and OK for a new and an existing device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/profile/profile.h"
#include "platform/types/wintypes.h"

class CDoc;
class ODevice;
class ODriver;

// Limits of the scan time field, in milliseconds.
inline constexpr int kScanTimeMin = 20, kScanTimeMax = 100000;

// The document's drivers sorted by name (without case).
std::vector<ODriver*> SortedDrivers(const CDoc& doc);

struct DeviceForm {
    std::string Name;
    // Disabled for an existing device while clients or monitoring use its tags.
    bool NameEnabled = true;
    ODriver* Driver = nullptr;
    // The station field, from the definition of the driver the dialog opened with; without a
    // visible station it is disabled and empty.
    bool StationEnabled = false;
    DWORD StationMin = 0, StationMax = 0;
    std::optional<DWORD> Station;
    DWORD ScanTime = 0;
    bool WordSwap = false;
    bool IsPacket = false;
    bool IsSimulate = false;

    // A new device: the proposed name, the document's current driver and the defaults of its
    // definition.
    static DeviceForm ForNew(const CDoc& doc, const tx::Profile& profile);
    static DeviceForm ForDevice(const ODevice& device);
    // The address stored for the station field: 0 when it is disabled and empty.
    DWORD Address() const { return Station.value_or(0); }
};

// OK in the device dialog. `device` null adds a new device under the root bound to
// form.Driver; otherwise the device is changed (rebinding it when the driver differs). The
// document tells an empty or duplicate name (63019, 63020) and nothing changes then; returns
// the new or changed device, null when refused.
ODevice* ApplyDevice(CDoc& doc, ODevice* device, const DeviceForm& form);
