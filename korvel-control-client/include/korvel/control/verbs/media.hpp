#pragma once
// What a play plays and how, and how injected DTMF tones are shaped.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvel/control/wire/json.hpp"

namespace korvel::control {

// Members carry initializers so that designated initializers name only what is set.
struct PlaySource {
    struct File {
        std::string name{};
    };
    struct DbId {
        std::uint64_t id = 0;
    };
    // The announcement's own content, sent as standard base64 with padding.
    struct Blob {
        std::vector<std::uint8_t> bytes{};
    };

    std::variant<File, DbId, Blob> source;

    // Adds the one member "file", "db_id" or "blob".
    void insert_into(Json& args) const;
};

struct PlayOptions {
    std::optional<std::uint64_t> repeat{};
    std::optional<std::uint64_t> start_ms{};
    std::optional<std::uint64_t> duration_ms{};
    std::optional<std::string> to_tag{};

    void insert_into(Json& args) const;
};

struct DtmfOptions {
    std::optional<std::uint64_t> duration_ms{};
    std::optional<std::int64_t> volume_dbm0{};
    std::optional<std::uint64_t> pause_ms{};
    std::optional<std::string> to_tag{};

    void insert_into(Json& args) const;
};

}  // namespace korvel::control
