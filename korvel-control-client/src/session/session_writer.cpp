/*
 * Draws a fair random true or false, from an engine per thread.
 */
#include "session/session_writer.hpp"

#include <random>

namespace korvel::control {

bool coin_flip() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::bernoulli_distribution{}(engine);
}

}  // namespace korvel::control
