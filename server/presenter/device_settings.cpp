/*
 * Carries device settings between the model and the dialog through a DeviceForm. ForNew or
 * ForDevice fills the form, with SetStation deriving the station field from the driver's protocol,
 * and ApplyDevice writes it back by editing the given device or adding a new one. The document has
 * the last word: when it refuses, ApplyDevice returns null. Values are copied as the form holds
 * them, without a range check here.
 */
#include "server/presenter/device_settings.h"

#include <algorithm>

#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/presenter/driver_settings.h"

namespace {

// Configures the station field from a driver's definition.
void SetStation(DeviceForm& form, const ODriver* driver, std::optional<DWORD> value) {
    // A missing driver, a driver without a protocol and a hidden station all end the same way: the
    // field is disabled and Address() gives 0.
    const ProtocolDefinition* protocol = driver ? driver->Protocol : nullptr;
    form.StationEnabled = protocol && protocol->StationVisible;
    if (!form.StationEnabled) {
        form.Station.reset();
        return;
    }
    form.StationMin = protocol->StationMinValue;
    form.StationMax = protocol->StationMaxValue;
    // A given address is kept even outside the minimum and maximum; the default serves only when
    // there is none.
    form.Station = value ? *value : protocol->StationDefaultValue;
}

}  // namespace

std::vector<ODriver*> SortedDrivers(const CDoc& doc) {
    std::vector<ODriver*> drivers;
    for (const auto& driver : doc.Drivers())
        drivers.push_back(driver.get());
    // The stable sort leaves drivers whose names compare equal in document order. The pointers
    // still belong to the document.
    std::stable_sort(drivers.begin(), drivers.end(), [](ODriver* a, ODriver* b) {
        return CompareNames(a->DriverName, b->DriverName) < 0;
    });
    return drivers;
}

DeviceForm DeviceForm::ForNew(const CDoc& doc, const tx::Profile& profile) {
    DeviceForm form;
    form.Name = ProposedDeviceName(profile, doc.Devices().size());
    form.Driver = doc.CurrentDriver;
    const ProtocolDefinition* protocol = form.Driver ? form.Driver->Protocol : nullptr;
    SetStation(form, form.Driver, std::nullopt);
    // Without a protocol, the scan time comes from a default-constructed definition, and packet
    // mode is on.
    form.ScanTime = protocol ? protocol->DefaultTimeOuts : ProtocolDefinition{}.DefaultTimeOuts;
    form.IsPacket = protocol ? protocol->GroupPacket != FALSE : true;
    return form;
}

DeviceForm DeviceForm::ForDevice(const ODevice& device) {
    DeviceForm form;
    form.Name = device.Name();
    form.NameEnabled = device.ActiveCount <= 0;
    form.Driver = device.Driver;
    SetStation(form, device.Driver, device.Address);
    form.ScanTime = device.TimeOut;
    form.WordSwap = device.WordSwap != FALSE;
    form.IsPacket = device.IsPacket != FALSE;
    form.IsSimulate = device.IsSimulate != FALSE;
    return form;
}

ODevice* ApplyDevice(CDoc& doc, ODevice* device, const DeviceForm& form) {
    if (device) {
        DeviceSettings settings;
        settings.Name = form.Name;
        settings.Driver = form.Driver;
        settings.Address = form.Address();
        settings.TimeOut = form.ScanTime;
        settings.WordSwap = form.WordSwap;
        settings.IsPacket = form.IsPacket;
        settings.IsSimulate = form.IsSimulate;
        if (!doc.EditDevice(*device, settings))
            return nullptr;
        // A null driver leaves the device's stored driver name as it was.
        if (form.Driver)
            device->DriverName = form.Driver->DriverName;
        return device;
    }
    auto created = std::make_unique<ODevice>();
    created->Parent = &doc.Root;
    created->SetName(form.Name);
    created->Address = form.Address();
    created->TimeOut = form.ScanTime;
    created->WordSwap = form.WordSwap;
    created->IsPacket = form.IsPacket;
    created->IsSimulate = form.IsSimulate;
    // AddDevice gets the unique_ptr itself and may empty it, so the raw pointer is taken
    // beforehand and returned only on success.
    ODevice* added = created.get();
    // Binding sets the device's DriverName and counts the driver's use.
    if (!doc.AddDevice(created, form.Driver))
        return nullptr;
    return added;
}
