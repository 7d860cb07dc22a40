// The program's device I/O and OPC publishing: the I/O engine (threads and ports, bound to the
// protocol definitions' transports and plug-ins), the bridge that publishes tags into the
// toolkit, and the OpcThread body. Created before the application object and destroyed after
// it, so that the document's drivers and tags find them installed for their whole life.
#pragma once

#include "server/app/app.h"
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

    // The transport and plug-in of a driver's protocol definition (no I/O without one).
    static DriverBinding BindingOf(const ODriver& driver);

private:
    class Body : public OpcThreadBody {
    public:
        void Run() override { thread_.Run(); }

    private:
        OpcThread thread_{CLSID_TarvexServer};
    };

    IoEngine engine_;
    OpcBridge bridge_{engine_};
    Body opcBody_;
};
