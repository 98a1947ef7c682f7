/*
 * Forwards what a session's inbound side reports to one CallRegistry, always with the same
 * transport, so calls started by incoming events send their commands through it.
 */
#include "korvel/control/client/client_inbound_router.hpp"

#include <variant>

namespace korvel::control {

ClientInboundRouter::ClientInboundRouter(std::shared_ptr<CallRegistry> registry,
                                         std::shared_ptr<CallTransport> transport)
    : registry_(std::move(registry)), transport_(std::move(transport)) {}

void ClientInboundRouter::on_item(InboundItem item) {
    // Events are dispatched; any other content is read as a reattachment, and std::get throws
    // bad_variant_access if it holds neither.
    if (auto* event = std::get_if<InboundItem::Event>(&item.content)) {
        registry_->dispatch_event(std::move(event->frame), transport_);
        return;
    }
    registry_->reattach(std::get<InboundItem::Reattached>(item.content).snapshot, transport_);
}

void ClientInboundRouter::reconnecting() {
    // A reconnect has begun, so the registry waits for the calls to be resynced.
    registry_->await_resync();
}

void ClientInboundRouter::resynced() {
    // Calls the server did not report back after the reconnect are ended.
    registry_->end_calls_not_resynced();
}

void ClientInboundRouter::stopped() {
    // The session has stopped for good, so every call ends.
    registry_->end_all_calls();
}

std::pair<Client, std::shared_ptr<CallRegistry>> attach_to_client(Client client) {
    return attach_to_client(std::move(client), CallRegistry::create());
}

std::pair<Client, std::shared_ptr<CallRegistry>> attach_to_client(
    Client client, std::shared_ptr<CallRegistry> registry) {
    // The transport is made before the sink is installed, and every item the router handles is
    // paired with it.
    auto transport = client.inner()->make_transport();
    client.inner()->set_inbound_sink(
        std::make_shared<ClientInboundRouter>(registry, std::move(transport)));
    return {std::move(client), std::move(registry)};
}

}  // namespace korvel::control
