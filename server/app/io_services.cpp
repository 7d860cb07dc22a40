/*
 * Starts sockets, then installs the engine, with its driver resolver already set, and the bridge
 * that uses it.
 */
#include "server/app/io_services.h"

#include "platform/socket/socket.h"
#include "server/files/protocol/protocol.h"

IoServices::IoServices() {
    WSAStartup(MAKEWORD(2, 2), nullptr);
    engine_.SetBindingResolver(&IoServices::BindingOf);
    engine_.Install();
    bridge_.Install();
}

IoServices::~IoServices() {
    WSACleanup();
}

DriverBinding IoServices::BindingOf(const ODriver& driver) {
    const ProtocolDefinition* protocol = driver.Protocol;
    if (!protocol)
        return {};
    // Points into the definition, which must outlive the binding.
    return DriverBinding{protocol->DriverType, &protocol->Plugin};
}
