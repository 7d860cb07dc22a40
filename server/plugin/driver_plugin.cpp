/*
 * Loads a driver plug-in from a shared library, looks up four functions in it by name and passes
 * calls on through the stored pointers. ReadTags and WriteTag are required, the other two
 * optional; a call to a function that was not found returns a fixed result instead.
 */
#include "server/plugin/driver_plugin.h"

DriverPlugin::~DriverPlugin() {
    Unload();
}

// The folder "/opt/app" and the name "abc" give "/opt/app/PlugIns/abc.so". A refused name gives an
// empty path, which Load treats as a failure.
std::string DriverPlugin::PathFor(const std::string& exeFolder, const std::string& name) {
    // The name comes from a protocol definition file: keep it inside the plug-in folder.
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name == "." || name == ".." ||
        name.find('\0') != std::string::npos)
        return {};
    std::string folder = exeFolder;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder + "PlugIns/" + name + ".so";
}

bool DriverPlugin::Load(const std::string& exeFolder, const std::string& name) {
    std::string path = PathFor(exeFolder, name);
    if (path.empty()) {
        Unload();
        return false;
    }
    return LoadPath(path);
}

// The earlier plug-in goes first, so a failed load does not bring it back. If the library opens
// but lacks a required function, the result is false and the module stays open until the next
// Unload.
bool DriverPlugin::LoadPath(const std::string& path) {
    Unload();
    path_ = path;
    module_ = ::LoadLibrary(path.c_str());
    if (!module_)
        return false;
    readTags_ = tx::dynlib::GetProc<ReadTagsFn>(module_, "ReadTags");
    writeTag_ = tx::dynlib::GetProc<WriteTagFn>(module_, "WriteTag");
    takeStatistics_ = tx::dynlib::GetProc<TakeStatisticsFn>(module_, "TakeStatistics");
    setFrameLog_ = tx::dynlib::GetProc<SetFrameLogFn>(module_, "SetFrameLog");
    return readTags_ && writeTag_;
}

// The pointers lead into the module, so no call through them may be running when it is freed.
// Clearing module_ makes a repeated call harmless.
void DriverPlugin::Unload() {
    readTags_ = nullptr;
    writeTag_ = nullptr;
    takeStatistics_ = nullptr;
    setFrameLog_ = nullptr;
    if (module_)
        ::FreeLibrary(module_);
    module_ = nullptr;
}

int DriverPlugin::ReadTags(void* port, DeviceRecord* device, TagList* tags,
                           TagUpdateCallback callback) const {
    return readTags_ ? readTags_(port, device, tags, callback) : 0;
}

HRESULT DriverPlugin::WriteTag(void* port, DeviceRecord* device, TagRecord* tag) const {
    return writeTag_ ? writeTag_(port, device, tag) : E_FAIL;
}

HRESULT DriverPlugin::TakeStatistics(void* port, const DeviceRecord* device,
                                     ExchangeStatistics* stats) const {
    return takeStatistics_ ? takeStatistics_(port, device, stats) : E_NOTIMPL;
}

HRESULT DriverPlugin::SetFrameLog(void* port, const char* path, DWORD maxBytes) const {
    return setFrameLog_ ? setFrameLog_(port, path, maxBytes) : E_NOTIMPL;
}

// A null plugin gives the same result as one without the function.
int CallReadTags(const DriverPlugin* plugin, void* port, DeviceRecord* device, TagList* tags,
                 TagUpdateCallback callback) {
    return plugin ? plugin->ReadTags(port, device, tags, callback) : 0;
}

HRESULT CallWriteTag(const DriverPlugin* plugin, void* port, DeviceRecord* device, TagRecord* tag) {
    return plugin ? plugin->WriteTag(port, device, tag) : E_FAIL;
}
