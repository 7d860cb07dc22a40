// Server side of a driver plug-in: the loaded module, its two entry points and its optional
// diagnostics exports, and the wrappers through which the server calls them. A missing module
// or export leaves the entry point null; the wrappers then behave as a plug-in that did nothing
// (ReadTags 0) or refused (E_FAIL, E_NOTIMPL for the diagnostics).
#pragma once

#include <string>

#include "platform/dynlib/dynlib.h"
#include "server/plugin/plugin_api.h"

class DriverPlugin {
public:
    DriverPlugin() = default;
    DriverPlugin(const DriverPlugin&) = delete;
    DriverPlugin& operator=(const DriverPlugin&) = delete;
    // Unloads the module.
    ~DriverPlugin();

    // The path of a plug-in: exeFolder (with a trailing "/") + "PlugIns/" + name + ".so".
    // Empty when the name is empty or would leave the plug-in folder (a separator or "..").
    static std::string PathFor(const std::string& exeFolder, const std::string& name);

    // Loads the plug-in named `name` from exeFolder's "PlugIns/" folder and resolves
    // "ReadTags" and "WriteTag", and the optional "TakeStatistics" and "SetFrameLog".
    // Failures are not reported: the entry points stay null. A plug-in already loaded is
    // unloaded first. True when ReadTags and WriteTag were found.
    bool Load(const std::string& exeFolder, const std::string& name);
    // Loads the module at an explicit path (same rules as Load).
    bool LoadPath(const std::string& path);
    void Unload();

    bool IsLoaded() const { return module_ != nullptr; }
    HMODULE Module() const { return module_; }
    ReadTagsFn ReadTagsEntry() const { return readTags_; }
    WriteTagFn WriteTagEntry() const { return writeTag_; }
    bool HasStatistics() const { return takeStatistics_ != nullptr; }
    bool HasFrameLog() const { return setFrameLog_ != nullptr; }
    const std::string& Path() const { return path_; }

    // ReadTags through the entry point; 0 without calling anything when it is missing.
    int ReadTags(void* port, DeviceRecord* device, TagList* tags, TagUpdateCallback callback) const;
    // WriteTag through the entry point; E_FAIL without calling anything when it is missing.
    HRESULT WriteTag(void* port, DeviceRecord* device, TagRecord* tag) const;
    // The optional exports; E_NOTIMPL without calling anything when they are missing.
    HRESULT TakeStatistics(void* port, const DeviceRecord* device, ExchangeStatistics* stats) const;
    HRESULT SetFrameLog(void* port, const char* path, DWORD maxBytes) const;

private:
    HMODULE module_ = nullptr;
    ReadTagsFn readTags_ = nullptr;
    WriteTagFn writeTag_ = nullptr;
    TakeStatisticsFn takeStatistics_ = nullptr;
    SetFrameLogFn setFrameLog_ = nullptr;
    std::string path_;
};

// The wrappers for a plug-in pointer that may itself be null (a driver without protocol).
int CallReadTags(const DriverPlugin* plugin, void* port, DeviceRecord* device, TagList* tags,
                 TagUpdateCallback callback);
HRESULT CallWriteTag(const DriverPlugin* plugin, void* port, DeviceRecord* device, TagRecord* tag);
