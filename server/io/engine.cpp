#include "server/io/engine.h"

#include <algorithm>
#include <mutex>

#include "opc/errors.h"
#include "platform/socket/socket.h"
#include "platform/thread/thread.h"
#include "platform/types/sync.h"
#include "server/io/simulation.h"
#include "server/io/statistics.h"

namespace {

std::atomic<TagUpdateCallback> g_sink{nullptr};

bool DocRunning() {
    CDoc* doc = CDoc::Instance();
    return !doc || doc->Running != 0;
}

// ScanThread of a document.
struct ScanState : EngineState {
    tx::Thread thread;
    tx::Event wake{true, false};  // set when the thread is told to stop
};

// DriverWorker of a driver, and the reopening of its links (under the driver's port lock).
struct WorkerState : EngineState {
    tx::Thread thread;
    tx::Event stop{true, false};  // ends a scan pause at once
    LinkRecovery serial;
    LinkRecovery net;
};

// Poll list of a device as the plug-in sees it: nodes over PollList, rebuilt only when the
// active set changed. The demotion counters change under the device's I/O lock.
struct DeviceState : EngineState {
    bool built = false;
    DWORD version = 0;
    std::vector<TagListNode> nodes;
    TagList list{};
    DWORD failures = 0;      // consecutive failed exchanges
    DWORD demotedSince = 0;  // tick of the last exchange while demoted
};

WorkerState* Worker(ODriver& driver) {
    return static_cast<WorkerState*>(driver.Engine.get());
}

// Client reads reach it too, so it is made under the device's I/O lock.
DeviceState& StateOf(ODevice& device) {
    std::lock_guard ioGuard(device.IoLock);
    if (!device.Engine)
        device.Engine = std::make_unique<DeviceState>();
    return static_cast<DeviceState&>(*device.Engine);
}

bool IsBad(WORD quality) {
    return (quality & 0xC0) == 0;
}

bool AllBad(const TagList& tags) {
    for (TagListNode* node = tags.Head; node; node = node->Next)
        if (!IsBad(node->Tag->Quality))
            return false;
    return true;
}

void LinkNodes(std::vector<TagListNode>& nodes, TagList& list, void* owner) {
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].Prev = i ? &nodes[i - 1] : nullptr;
        nodes[i].Next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    list.ServerPrivate = owner;
    list.Head = nodes.empty() ? nullptr : &nodes.front();
    list.Tail = nodes.empty() ? nullptr : &nodes.back();
    list.Count = static_cast<DWORD>(nodes.size());
}

void WriteSocketAddress(DeviceRecord& record, const NetLink& link) {
    record.AddressFamily = AF_INET;
    record.RemotePort = link.Block.Remote.Port;
    record.RemoteAddress = link.Block.Remote.Address;
    std::fill(std::begin(record.Zero), std::end(record.Zero), 0);
}

// Every quality short of good, bad or uncertain, that an exchange left on a tag.
void PublishNonGoodQualities(TagList& tags) {
    for (TagListNode* node = tags.Head; node; node = node->Next) {
        TagRecord& tag = *node->Tag;
        if (tag.TagHandle != 0 && (tag.Quality & 0xC0) != 0xC0)
            IoEngine::UpdateCallback(tag.TagHandle, &tag.Value, tag.Quality, &tag.Timestamp);
    }
}

// Marks the listed tags bad with a communication failure, keeping their values.
void PublishCommFailure(TagList& tags, bool onlyNotBad) {
    for (TagListNode* node = tags.Head; node && DocRunning(); node = node->Next) {
        TagRecord& tag = *node->Tag;
        if (onlyNotBad && IsBad(tag.Quality))
            continue;
        tag.Quality = 0x18;
        if (tag.TagHandle != 0)
            IoEngine::UpdateCallback(tag.TagHandle, &tag.Value, 0x18, &tag.Timestamp);
    }
}

// Counts an exchange of a device that demotes after failures: the configured number of failed
// exchanges in a row demotes it, any answer promotes it again.
void NoteOutcome(ODevice& device, bool failed) {
    DeviceState& state = StateOf(device);
    if (!failed) {
        state.failures = 0;
        device.Demoted = false;
        return;
    }
    if (state.failures < 0xFFFFFFFFu)
        ++state.failures;
    if (device.DemoteAfterFailures != 0 && state.failures >= device.DemoteAfterFailures) {
        state.demotedSince = GetTickCount();
        device.Demoted = true;
    }
}

}  // namespace

IoEngine::IoEngine() = default;

IoEngine::~IoEngine() {
    if (installed_ && &model_services::Engine() == this)
        model_services::SetEngine(nullptr);
}

void IoEngine::Install() {
    model_services::SetEngine(this);
    installed_ = true;
}

void IoEngine::SetUpdateSink(TagUpdateCallback sink) {
    g_sink.store(sink);
}

void IoEngine::UpdateCallback(DWORD tagHandle, VARIANT* value, WORD quality, FILETIME* timestamp) {
    if (TagUpdateCallback sink = g_sink.load())
        sink(tagHandle, value, quality, timestamp);
}

DriverBinding IoEngine::BindingOf(const ODriver& driver) const {
    return resolver_ ? resolver_(driver) : DriverBinding{};
}

// ---------------------------------------------------------------------------------------------
// ScanThread

void IoEngine::StartScanning(CDoc& doc) {
    doc.Running = 1;
    if (!scanStarted_.exchange(true))
        scanStartTick_ = GetTickCount();
    auto* state = static_cast<ScanState*>(doc.Engine.get());
    if (state && state->thread.Running())
        return;
    doc.Engine.reset();
    auto fresh = std::make_unique<ScanState>();
    ScanState* raw = fresh.get();
    doc.Engine = std::move(fresh);
    CDoc* docPtr = &doc;
    raw->thread.Start([this, docPtr] { RunScanThread(docPtr); });
    doc.ScanThreadId = raw->thread.id();
    doc.ScanThreadHandle = raw;
}

void IoEngine::StopScanning(CDoc& doc) {
    doc.Running = 0;
    auto* state = static_cast<ScanState*>(doc.Engine.get());
    if (state) {
        state->wake.Set();
        // Every pause of the thread ends at the wake event, so it ends within one walk step;
        // it is never ended by force, as it may be about to take DriverListLock.
        if (!state->thread.Wait(1000))
            state->thread.Wait(TX_WAIT_FOREVER);
        doc.Engine.reset();
    }
    doc.ScanThreadId = 0;
    doc.ScanThreadHandle = nullptr;
}

void IoEngine::RunScanThread(CDoc* doc) {
    auto* state = static_cast<ScanState*>(doc->Engine.get());
    tx::Event& wake = state->wake;
    while (doc->Running) {
        // 1. One poll request to each driver in use, pausing after each.
        for (size_t i = 0; doc->Running; ++i) {
            {
                std::lock_guard guard(DriverListLock());
                const auto& drivers = doc->Drivers();
                if (i >= drivers.size())
                    break;
                ODriver& driver = *drivers[i];
                if (driver.UseCount == 0)
                    continue;
                PostThreadMessage(driver.Worker.ThreadId, kPollRequest, 0, 0);
            }
            if (!doc->Monitoring) {
                wake.Wait(10);
            } else {
                if (void* window = doc->MonitorWindow.load())
                    RefreshMonitor(window);
                wake.Wait(200);
            }
        }
        // 2. A COM-started program ends with its last client.
        if (doc->Running && model_services::Application().StartedByCom()) {
            wake.Wait(100);
            if (doc->Running && ComExitDue()) {
                doc->Running = 0;
                model_services::Application().PostClose();
            }
        }
        // 3.
        if (!doc->Running)
            break;
        ScanPass pass;
        {
            std::lock_guard guard(refreshLock_);
            pass = pass_;
        }
        if (pass)
            pass();
        wake.Wait(1);
    }
}

void IoEngine::SetMonitorRefresh(MonitorRefresh refresh) {
    std::lock_guard guard(refreshLock_);
    refresh_ = std::move(refresh);
}

void IoEngine::SetScanPass(ScanPass pass) {
    std::lock_guard guard(refreshLock_);
    pass_ = std::move(pass);
}

void IoEngine::RefreshMonitor(void* window) {
    MonitorRefresh refresh;
    {
        std::lock_guard guard(refreshLock_);
        refresh = refresh_;
    }
    if (refresh)
        refresh(window);
}

bool IoEngine::ComExitDue() {
    if (model_services::Publisher().NumberOfClientConnections() != 0) {
        clientSeen_ = true;
        return false;
    }
    return clientSeen_ || GetTickCount() - scanStartTick_ >= comExitGrace_;
}

// ---------------------------------------------------------------------------------------------
// DriverWorker

void IoEngine::StartWorker(ODriver& driver) {
    driver.Worker.Alive = 1;
    driver.Worker.Ready = 1;
    if (Worker(driver) && Worker(driver)->thread.Running())
        return;
    auto state = std::make_unique<WorkerState>();
    WorkerState* raw = state.get();
    driver.Engine = std::move(state);
    ODriver* d = &driver;
    raw->thread.Start([this, d] { RunWorker(d); });
    driver.Worker.ThreadId = raw->thread.id();
    driver.Worker.Handle = raw;
}

void IoEngine::StopWorker(ODriver& driver) {
    driver.Worker.Ready = 0;
    driver.Worker.Alive = 0;
    WorkerState* state = Worker(driver);
    if (!state)
        return;
    PostThreadMessage(driver.Worker.ThreadId, WM_QUIT, 0, 0);
    state->stop.Set();
    // The current exchange is bounded by the port's time-outs.
    state->thread.Wait(TX_WAIT_FOREVER);
    // A client exchange may be looking at the link recovery.
    std::lock_guard portGuard(driver.PortLock);
    driver.Engine.reset();
    driver.Worker.Handle = nullptr;
}

void IoEngine::RunWorker(ODriver* driver) {
    MSG msg;
    while (driver->Worker.Alive && GetMessage(&msg, nullptr, 0, 0) > 0) {
        if (msg.message != kPollRequest || !driver->Worker.Ready || !driver->Worker.Alive)
            continue;
        driver->Worker.Ready = 0;
        RunCycle(*driver);
        // Requests that arrived during the cycle do not start another one: the next cycle
        // begins with the first request after this one ended.
        while (PeekMessage(&msg, nullptr, kPollRequest, kPollRequest, PM_REMOVE)) {
        }
        driver->Worker.Ready = 1;
    }
}

void IoEngine::RunCycle(ODriver& driver) {
    CDoc* doc = CDoc::Instance();
    if (!doc)
        return;
    for (size_t i = 0; driver.Worker.Alive; ++i) {
        DWORD pause = 0;
        {
            std::lock_guard guard(ModelLock());
            const auto& devices = doc->Devices();
            if (i >= devices.size())
                break;
            auto* device = static_cast<ODevice*>(devices[i].get());
            if (device->Driver != &driver)
                continue;
            if (!doc->ParallelLines) {
                PollStep(*doc, *device);
                continue;
            }
            pause = PollExchange(*doc, *device);
        }
        // Lines that poll in parallel pause without ModelLock: the port lock orders each line,
        // and the step itself (tree walk, device lists, exchange) ran under ModelLock.
        if (pause && doc->Running)
            if (WorkerState* worker = Worker(driver))
                worker->stop.Wait(pause);
    }
}

void IoEngine::PollStep(CDoc& doc, ODevice& device) {
    DWORD pause = PollExchange(doc, device);
    if (pause && doc.Running && device.Driver) {
        if (WorkerState* worker = Worker(*device.Driver))
            worker->stop.Wait(pause);
    }
}

DWORD IoEngine::PollExchange(CDoc& doc, ODevice& device) {
    if (!doc.Running)
        return 0;
    const DriverBinding binding = device.Driver ? BindingOf(*device.Driver) : DriverBinding{};
    statistics::BeforePoll(device, binding);
    DeviceState& state = StateOf(device);
    {
        std::lock_guard guard(device.ActiveLock);
        if (!state.built || state.version != device.ActiveVersion()) {
            const ActiveTagList& active = device.ActiveTags();
            device.LastActiveCount = static_cast<LONG>(active.size());
            device.PollList.clear();
            state.nodes.clear();
            for (OTag* tag : active) {
                if (!doc.Running) {
                    state.built = false;
                    return 0;
                }
                device.PollList.push_back(tag->Record());
                state.nodes.push_back(TagListNode{nullptr, nullptr, tag->Record()});
            }
            LinkNodes(state.nodes, state.list, &device);
            state.version = device.ActiveVersion();
            state.built = true;
        }
    }
    if (state.nodes.empty())
        return 0;
    if (device.Demoted) {
        std::lock_guard ioGuard(device.IoLock);
        if (device.DemoteAfterFailures == 0) {
            NoteOutcome(device, false);  // demotion was switched off
        } else if (GetTickCount() - state.demotedSince < device.DemotionPeriod) {
            // Not polled until its period is up; tags activated meanwhile are bad too.
            PublishCommFailure(state.list, true);
            return 0;
        }
    }
    const auto started = std::chrono::steady_clock::now();
    Read(device, state.list);
    statistics::AfterPoll(device, binding, state.list, std::chrono::steady_clock::now() - started);
    return device.TimeOut;
}

// ---------------------------------------------------------------------------------------------
// Exchanges

void* IoEngine::OpenLink(ODevice& device, ODriver& driver, DWORD type, bool* known) {
    *known = type == kProtocolSerial || type == kProtocolTcp || type == kProtocolUdp;
    if (!*known)
        return nullptr;
    WorkerState* worker = Worker(driver);
    LinkRecovery* recovery =
        worker ? (type == kProtocolSerial ? &worker->serial : &worker->net) : nullptr;
    DWORD now = GetTickCount();
    if (recovery && !recovery->AttemptDue(now))
        return nullptr;
    bool opened = type == kProtocolSerial ? OpenSerial(driver.Serial)
                                          : OpenNetwork(driver.Net, type == kProtocolUdp);
    if (recovery) {
        if (opened)
            recovery->Opened();
        else
            recovery->OpenFailed(now);
    }
    if (!opened)
        return nullptr;
    if (type == kProtocolSerial)
        return &driver.Serial.Block;
    if (type == kProtocolUdp)
        WriteSocketAddress(device, driver.Net);
    return &driver.Net.Block;
}

void IoEngine::CheckLink(ODriver& driver, DWORD type) {
    bool lost = type == kProtocolSerial ? SerialLinkLost(driver.Serial)
                                        : NetworkLinkLost(driver.Net, type == kProtocolUdp);
    if (!lost)
        return;
    if (type == kProtocolSerial)
        ::CloseSerialForReuse(driver.Serial);
    else
        CloseNetwork(driver.Net);
    if (WorkerState* worker = Worker(driver))
        (type == kProtocolSerial ? worker->serial : worker->net).Lost();
}

void IoEngine::Read(ODevice& device, TagList& tags) {
    // The simulator needs no port; the I/O lock keeps a client read of the same tags from
    // running the formulas at the same time.
    std::lock_guard ioGuard(device.IoLock);
    if (device.IsSimulate) {
        SimulateTags(tags, &IoEngine::UpdateCallback);
        return;
    }
    ODriver* driver = device.Driver;
    if (!driver)
        return;
    DriverBinding binding = BindingOf(*driver);
    std::lock_guard portGuard(driver->PortLock);
    bool known = false;
    void* port = OpenLink(device, *driver, binding.Type, &known);
    if (!known)
        return;
    if (port) {
        int result = CallReadTags(binding.Plugin, port, &device, &tags, &IoEngine::UpdateCallback);
        CheckLink(*driver, binding.Type);
        if (binding.Type != kProtocolSerial && result == 2 && IsOpen(driver->Net))
            RequestReconnect(driver->Net);
        // A plug-in without ReadTags changed nothing.
        if (!binding.Plugin || !binding.Plugin->ReadTagsEntry())
            return;
        // Plug-ins report only good values; a tag that the exchange left bad or uncertain is
        // published too, so that clients do not go on seeing its last value as good.
        PublishNonGoodQualities(tags);
        NoteOutcome(device, AllBad(tags));
        return;
    }
    PublishCommFailure(tags, false);
    NoteOutcome(device, true);
}

void IoEngine::ReadOne(OTag& tag, VARIANT* value, WORD* quality, FILETIME* timestamp) {
    ODevice* device = tag.GetDevice();
    if (!device)
        return;
    std::lock_guard ioGuard(device->IoLock);
    TagListNode node{nullptr, nullptr, tag.Record()};
    TagList list{device, &node, &node, 1};
    Read(*device, list);
    if (value) {
        VariantClear(value);
        VariantCopy(value, &tag.Value);
    }
    if (quality)
        *quality = tag.Quality;
    if (timestamp)
        *timestamp = tag.Timestamp;
}

HRESULT IoEngine::Write(ODevice& device, OTag& tag, const VARIANT& value) {
    std::lock_guard ioGuard(device.IoLock);
    if (!tag.Writable)
        return OPC_E_BADRIGHTS;
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = VariantCopy(&copy, &value);
    if (FAILED(hr))
        return hr;
    VariantClear(&tag.Value);
    tag.Value = copy;
    if (device.IsSimulate)
        return S_OK;
    ODriver* driver = device.Driver;
    if (!driver)
        return E_FAIL;
    DriverBinding binding = BindingOf(*driver);
    std::lock_guard portGuard(driver->PortLock);
    bool known = false;
    void* port = OpenLink(device, *driver, binding.Type, &known);
    if (!port)
        return E_FAIL;
    HRESULT result = CallWriteTag(binding.Plugin, port, &device, tag.Record());
    CheckLink(*driver, binding.Type);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Ports from the user-interface thread

void IoEngine::ClosePorts(ODriver& driver) {
    // An exchange in progress keeps its port until it ends.
    std::lock_guard guard(driver.PortLock);
    ::CloseSerialForReuse(driver.Serial);
    CloseNetwork(driver.Net);
    // The user closed them: the next exchange opens them at once.
    if (WorkerState* worker = Worker(driver)) {
        worker->serial.Opened();
        worker->net.Opened();
    }
}

void IoEngine::CloseSerialForReuse(ODriver& driver) {
    std::lock_guard guard(driver.PortLock);
    ::CloseSerialForReuse(driver.Serial);
    if (WorkerState* worker = Worker(driver))
        worker->serial.Opened();
}

void IoEngine::DestroyLinks(ODriver& driver) {
    std::lock_guard guard(driver.PortLock);
    DestroySerial(driver.Serial);
    DestroyNetwork(driver.Net);
}
