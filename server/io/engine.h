// The device I/O engine: the document's ScanThread paces polling, one DriverWorker per driver
// polls that driver's devices one after the other through the driver's plug-in over its port,
// or through the simulator for simulated devices. Client reads and writes from toolkit threads
// use the same per-device exchange, serialised by the device's I/O lock and the port lock.
//
// Lock order: ModelLock -> device I/O lock -> driver port lock; the active-list lock alone or
// directly under ModelLock. The engine never holds DriverListLock together with ModelLock.
//
// Threads the user interface meets: the monitor refresh hook runs on the ScanThread, which
// holds no lock then; stopping scanning waits for that thread, so the hook must never wait for
// the user-interface thread (it posts, and the posted work reads values with
// SnapshotTagDisplay, which takes no ModelLock). Write runs on the caller's thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "server/io/ports.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/plugin/driver_plugin.h"

// Thread message of a poll request and of the monitor refresh.
constexpr UINT kPollRequest = 0x0400 + 100;
constexpr UINT kMonitorRefresh = 0x0400 + 1;

// What the engine needs to know of a driver's protocol definition.
struct DriverBinding {
    DWORD Type = 0xFFFFFFFFu;  // kProtocolSerial, kProtocolTcp, kProtocolUdp; else no I/O
    const DriverPlugin* Plugin = nullptr;
};

class IoEngine : public DriverEngine {
public:
    using BindingResolver = std::function<DriverBinding(const ODriver&)>;
    // Asked for the monitor window's refresh while monitoring (window: CDoc::MonitorWindow),
    // on the ScanThread after each poll request. It must only queue the refresh to the
    // user-interface thread and return: it may not block, wait for that thread or take
    // ModelLock, because the user-interface thread waits for the ScanThread when it stops
    // scanning, and drivers' workers hold ModelLock through their scan pauses.
    using MonitorRefresh = std::function<void(void* window)>;
    // Told on the ScanThread after each of its passes (a service's watchdog keep-alive): it
    // must return at once and take no lock of the model.
    using ScanPass = std::function<void()>;

    IoEngine();
    ~IoEngine() override;

    // Installs this engine as the model's engine (and removes it again at destruction).
    void Install();

    void SetBindingResolver(BindingResolver resolver) { resolver_ = std::move(resolver); }
    // May be called at any time, also while scanning runs; null removes the hook. A refresh
    // that the ScanThread already began still runs, so stop scanning before destroying what
    // the hook refers to.
    void SetMonitorRefresh(MonitorRefresh refresh);
    // As SetMonitorRefresh, for the pass hook.
    void SetScanPass(ScanPass pass);
    // Receives every value update (plug-ins, simulator, bad-quality marking); null: dropped.
    static void SetUpdateSink(TagUpdateCallback sink);
    // A COM-started program ends when no client is connected, but not before a client has
    // been connected once or `ms` have passed since scanning first started, so that the
    // client whose activation started the program has time to connect (default 5000 ms).
    void SetComExitGrace(DWORD ms) { comExitGrace_ = ms; }
    // The callback handed to plug-ins: forwards its arguments to the update sink.
    static void UpdateCallback(DWORD tagHandle, VARIANT* value, WORD quality, FILETIME* timestamp);

    // DriverEngine.
    void StartScanning(CDoc& doc) override;
    void StopScanning(CDoc& doc) override;
    void StartWorker(ODriver& driver) override;
    void StopWorker(ODriver& driver) override;
    void ClosePorts(ODriver& driver) override;
    void CloseSerialForReuse(ODriver& driver) override;
    void DestroyLinks(ODriver& driver) override;

    // One poll step of a device, its scan pause included (ModelLock held by the caller).
    void PollStep(CDoc& doc, ODevice& device);
    // One read exchange for the listed tags of the device. A device that demotes after
    // failures counts the exchange: failed when the link would not open or every tag came out
    // bad, answered otherwise. A link found lost after the exchange is closed for reopening.
    void Read(ODevice& device, TagList& tags);
    // A client read from the device of one tag, then a copy of value, quality and time stamp.
    void ReadOne(OTag& tag, VARIANT* value, WORD* quality, FILETIME* timestamp);
    // One write exchange; S_OK, OPC_E_BADRIGHTS, E_FAIL or the plug-in's result.
    HRESULT Write(ODevice& device, OTag& tag, const VARIANT& value) override;

    DriverBinding BindingOf(const ODriver& driver) const;

private:
    void RunScanThread(CDoc* doc);
    void RunWorker(ODriver* driver);
    void RunCycle(ODriver& driver);
    // The poll step without its pause: rebuilds the poll list, skips a demoted device until
    // its period is up, reads. Returns the pause owed (0: none).
    DWORD PollExchange(CDoc& doc, ODevice& device);
    // Opens the driver's link for its protocol type; the port block, or null when it would not
    // open (or the type is unknown: *known = false).
    // A lost link waits out its back-off (null meanwhile).
    void* OpenLink(ODevice& device, ODriver& driver, DWORD type, bool* known);
    // After an exchange (port lock held): closes a link whose device or peer is gone and
    // starts its recovery.
    void CheckLink(ODriver& driver, DWORD type);

    bool ComExitDue();
    void RefreshMonitor(void* window);

    BindingResolver resolver_;
    std::mutex refreshLock_;
    MonitorRefresh refresh_;
    ScanPass pass_;  // under refreshLock_
    std::atomic<DWORD> comExitGrace_{5000};
    std::atomic<bool> scanStarted_{false};
    std::atomic<DWORD> scanStartTick_{0};
    std::atomic<bool> clientSeen_{false};
    bool installed_ = false;
};
