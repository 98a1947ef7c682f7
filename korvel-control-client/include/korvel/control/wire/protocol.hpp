#pragma once
// The three frames of the control protocol and the event kinds.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/control/error.hpp"
#include "korvel/control/wire/error_code.hpp"
#include "korvel/control/wire/json.hpp"

namespace korvel::control {

// The WebSocket subprotocol both ends of a control connection name in the opening handshake.
inline constexpr std::string_view control_subprotocol = "korvel-control.v1";

enum class FrameType { Command, Reply, Event };
std::string_view wire_name(FrameType type);

enum class ReplyStatus { Ok, Error };
std::string_view wire_name(ReplyStatus status);

struct CommandFrame {
    CommandFrame(std::string id, std::optional<std::string> module, std::string_view verb,
                 Json target, Json args);

    std::string id;
    FrameType type = FrameType::Command;
    std::optional<std::string> module;
    std::string verb;
    Json target;
    Json args;

    // Compact JSON with the members in the order id, type, module, verb, target, args.
    ReadResult<std::string> serialize() const;
};

struct ReplyError {
    ControlErrorCode code;
    std::string message;

    static ReadResult<ReplyError> from_value(const Json& value);
};

struct ReplyFrame {
    std::string id;
    FrameType type;
    ReplyStatus status;
    std::optional<Json> result;
    std::optional<ReplyError> error;

    static ReadResult<ReplyFrame> from_value(const Json& value);
    // The same, taking the result over instead of copying it.
    static ReadResult<ReplyFrame> from_value(Json&& value);
    // The result of an ok reply (null when absent), or the refusal.
    Result<Json> into_result() &&;
};

struct EventFrame {
    FrameType type;
    std::string event;
    std::optional<std::string> channel;
    std::optional<std::string> app;
    std::optional<std::string> call_id;
    std::optional<std::string> sip_call_id;
    // The payload's JSON text, checked by the reader that made the frame: as the frame gave
    // it, or the compact text of a value read from elsewhere. Building a value from it is
    // left to whoever reads it, in whatever form it needs.
    std::string payload = "null";

    static ReadResult<EventFrame> from_value(const Json& value);
    // The same, taking the payload over instead of copying it.
    static ReadResult<EventFrame> from_value(Json&& value);
};

class EventKind {
  public:
    enum class Named {
        StasisStart,
        StasisEnd,
        ChannelStateChange,
        ChannelHangupRequest,
        ChannelDtmfReceived,
        PlayStarted,
        TransferRequested,
        TransferProgress,
        TransferCompleted,
        TransferFailed,
        ChannelBridged,
        BridgeFailed,
        ChannelUnbridged,
        PeerReplaced,
        ReplaceFailed,
        PlayFinished,
        WsTeeStarted,
        WsTeeEnded,
        WsBridgeStarted,
        WsBridgeEnded,
    };
    static constexpr std::size_t named_count = static_cast<std::size_t>(Named::WsBridgeEnded) + 1;

    // Exact, case-sensitive; every other name is an Other kind carrying it.
    static EventKind from_str(std::string_view name);
    static EventKind named(Named kind) { return EventKind(kind); }

    bool is_other() const { return !named_; }
    bool is(Named kind) const { return named_ == kind; }
    std::optional<Named> named_kind() const { return named_; }
    // The kind's name, or the other event's own name.
    std::string_view name() const;

    friend bool operator==(const EventKind&, const EventKind&) = default;

  private:
    explicit EventKind(Named kind) : named_(kind) {}
    explicit EventKind(std::string other) : other_name_(std::move(other)) {}

    std::optional<Named> named_;
    std::string other_name_;
};

}  // namespace korvel::control
