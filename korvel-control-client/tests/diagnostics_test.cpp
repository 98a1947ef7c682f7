// The facade's per-target levels: what a sink that narrows them still receives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/control/support/diagnostics.hpp"
#include "support/capturing_sink.hpp"

namespace korvel::control {
namespace {

using diagnostics::Level;
namespace target = diagnostics::target;

std::vector<std::string> messages(const testing::CapturingSink& sink) {
    std::vector<std::string> found;
    for (const auto& event : sink.events()) found.push_back(event.target + " " + event.message);
    return found;
}

void emit_every_level(std::string_view where) {
    diagnostics::emit(Level::Trace, where, "trace");
    diagnostics::emit(Level::Debug, where, "debug");
    diagnostics::emit(Level::Info, where, "info");
    diagnostics::emit(Level::Warn, where, "warn");
}

TEST(DiagnosticsLevels, AnInstalledSinkTakesEveryLevelOfEveryTarget) {
    testing::ScopedCapture capture;
    emit_every_level(target::sip);
    diagnostics::emit(Level::Trace, "elsewhere", "other", {{"key", std::nullopt}});
    EXPECT_EQ(messages(capture.sink()),
              (std::vector<std::string>{std::string(target::sip) + " trace",
                                        std::string(target::sip) + " debug",
                                        std::string(target::sip) + " info",
                                        std::string(target::sip) + " warn", "elsewhere other"}));
    EXPECT_EQ(capture.sink().events().back().fields.size(), 1u);
}

TEST(DiagnosticsLevels, EachTargetKeepsItsOwnMinimum) {
    testing::ScopedCapture capture;
    diagnostics::set_minimum_level(target::session, Level::Info);
    diagnostics::set_minimum_level(target::client, std::nullopt);
    diagnostics::set_minimum_level(target::server, Level::Warn);
    for (auto where : {target::session, target::client, target::server, target::sip})
        emit_every_level(where);
    const std::string session(target::session), server(target::server), sip(target::sip);
    EXPECT_EQ(
        messages(capture.sink()),
        (std::vector<std::string>{session + " info", session + " warn", server + " warn",
                                  sip + " trace", sip + " debug", sip + " info", sip + " warn"}));
}

TEST(DiagnosticsLevels, WithoutASinkNothingIsEnabledAndANewSinkTakesEverythingAgain) {
    {
        testing::ScopedCapture capture;
        diagnostics::set_minimum_level(target::session, std::nullopt);
    }
    diagnostics::set_minimum_level(target::session, Level::Trace);
    EXPECT_EQ(diagnostics::detail::enabled_levels.load(), 0u);

    testing::ScopedCapture capture;
    diagnostics::set_minimum_level(target::sip, std::nullopt);
    testing::ScopedCapture again;
    emit_every_level(target::sip);
    EXPECT_TRUE(capture.sink().events().empty());
    EXPECT_EQ(again.sink().events().size(), 4u);
}

}  // namespace
}  // namespace korvel::control
