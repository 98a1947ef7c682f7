#pragma once
// What the frame reader made of a text, in one line: the frame with every member it read, or
// the refusal with its text. Two readings of a text agree when their lines are equal.

#include <string>

#include "wire/frame_reader.hpp"

namespace korvel::control::testing {

std::string frame_outcome(const InboundFrame& frame);

}  // namespace korvel::control::testing
