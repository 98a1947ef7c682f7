#pragma once
// Client mode: the inbound sink that feeds a call registry, and attaching a registry to a
// client through it.

#include <memory>
#include <utility>

#include "korvel/control/calls/call_registry.hpp"
#include "korvel/control/calls/call_transport.hpp"
#include "korvel/control/client.hpp"

namespace korvel::control {

// Client mode: the inbound sink that feeds a registry, every call sending through the
// client's transport.
class ClientInboundRouter final : public InboundSink {
  public:
    ClientInboundRouter(std::shared_ptr<CallRegistry> registry,
                        std::shared_ptr<CallTransport> transport);

    void on_item(InboundItem item) override;
    void reconnecting() override;
    void resynced() override;
    void stopped() override;

  private:
    std::shared_ptr<CallRegistry> registry_;
    std::shared_ptr<CallTransport> transport_;
};

// Makes a registry for `client` and installs the router that feeds it as the client's
// inbound sink, replacing any earlier sink.
std::pair<Client, std::shared_ptr<CallRegistry>> attach_to_client(Client client);
// The same with a registry made beforehand, so that its handler can be in place before the
// client connects.
std::pair<Client, std::shared_ptr<CallRegistry>> attach_to_client(
    Client client, std::shared_ptr<CallRegistry> registry);

}  // namespace korvel::control
