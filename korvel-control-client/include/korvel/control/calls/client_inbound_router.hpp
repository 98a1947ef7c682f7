#pragma once
// Client mode: the inbound sink that feeds a call registry.

#include <memory>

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

    void call(InboundItem item) override;
    void reconnecting() override;
    void resynced() override;
    void stopped() override;

  private:
    std::shared_ptr<CallRegistry> registry_;
    std::shared_ptr<CallTransport> transport_;
};

}  // namespace korvel::control
