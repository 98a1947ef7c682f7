// The frame reader's quick path against the general way on the same text. Wherever the quick
// path reads a frame, the general way must read the very same frame; where it reads none, the
// general way alone decides what the text is, refusal and text included.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "korvel/control/wire/json.hpp"
#include "support/frame_outcome.hpp"
#include "wire/common_frame_reader.hpp"
#include "wire/frame_reader.hpp"

namespace korvel::control {
namespace {

[[noreturn]] void disagree(std::string_view what, const std::string& quick,
                           const std::string& general) {
    std::fprintf(stderr, "%.*s\n  quick path:  %s\n  general way: %s\n",
                 static_cast<int>(what.size()), what.data(), quick.c_str(), general.c_str());
    std::abort();
}

InboundFrame as_inbound(CommonFrame&& common) {
    if (auto* event = std::get_if<EventFrame>(&common)) return std::move(*event);
    return std::move(std::get<ReplyFrame>(common));
}

void check(std::string_view text) {
    const auto general = read_parsed_frame(text);
    auto quick = read_common_frame(text);
    if (std::holds_alternative<std::monostate>(quick)) return;
    // A payload is kept as its text and parsed only when it is read: the text the quick path
    // kept must parse on its own.
    if (const auto* event = std::get_if<EventFrame>(&quick);
        event != nullptr && !parse_json_text(event->payload))
        disagree("the payload text kept does not parse", event->payload,
                 testing::frame_outcome(general));
    const auto quick_outcome = testing::frame_outcome(as_inbound(std::move(quick)));
    const auto general_outcome = testing::frame_outcome(general);
    if (quick_outcome != general_outcome)
        disagree("the two ways read different frames", quick_outcome, general_outcome);
}

}  // namespace
}  // namespace korvel::control

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvel::control::check(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
