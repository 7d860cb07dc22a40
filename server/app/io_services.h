// The program's device I/O and OPC publishing: the I/O engine (threads and ports, bound to the
// protocol definitions' transports and plug-ins), the bridge that publishes tags into the
// toolkit, and the OpcThread body. Created before the application object and destroyed after
// it, so that the document's drivers and tags find them installed for their whole life.
#pragma once

#include <functional>

#include "server/app/app.h"
#include "server/app/project_reload.h"
#include "server/io/engine.h"
#include "server/opc/bridge.h"

class IoServices {
public:
    // Starts sockets for the process and installs the engine and the bridge for the model.
    IoServices();
    ~IoServices();
    IoServices(const IoServices&) = delete;
    IoServices& operator=(const IoServices&) = delete;

    // The OpcThread's body for the application object.
    OpcThreadBody* OpcBody() { return &opcBody_; }
    IoEngine& Engine() { return engine_; }
    // The bridge's hold on the tags that clients use, for a reload of the project.
    ReloadHold* Hold() { return &hold_; }
    // Told on the OpcThread the result of starting the toolkit (set before it starts).
    void SetToolkitStarted(std::function<void(HRESULT)> started) {
        opcBody_.SetStarted(std::move(started));
    }

    // The transport and plug-in of a driver's protocol definition (no I/O without one).
    static DriverBinding BindingOf(const ODriver& driver);

private:
    class Body : public OpcThreadBody {
    public:
        void Run() override { thread_.Run(); }
        void SetStarted(std::function<void(HRESULT)> started) {
            thread_.SetStarted(std::move(started));
        }

    private:
        OpcThread thread_{CLSID_TarvexServer};
    };

    class TagHold : public ReloadHold {
    public:
        explicit TagHold(OpcBridge& bridge) : bridge_(bridge) {}
        void Begin() override { bridge_.HoldTagsInUse(); }
        void End() override { bridge_.ReleaseHeldTags(); }

    private:
        OpcBridge& bridge_;
    };

    IoEngine engine_;
    OpcBridge bridge_{engine_};
    Body opcBody_;
    TagHold hold_{bridge_};
};
