/*
 * Checks which Python callables a PyCallHandler treats as running on the event loop. Each case
 * expression is evaluated in the shared test namespace, wrapped in a handler, and its runs_on_loop
 * is compared with the expected flag. Only functions that are coroutine functions by their own
 * code count, whether plain, bound, class or static. Partials, wrappers returning a coroutine,
 * callable instances, async generators, generator-based coroutines and marked lambdas all stay off
 * the loop.
 */
#include "bridge/handler_dispatch.hpp"

#include <string_view>

#include "embedded_python.hpp"

namespace korvel::control::python {
namespace {

using testing::evaluate;
using testing::run;

struct HandlerCase {
    std::string_view handler;
    bool on_loop;
};

class HandlerDispatch : public testing::PythonTest {};

TEST_F(HandlerDispatch, OnlyCoroutineFunctionsByTheirCodeStartOnTheLoop) {
    run("import functools, inspect, types\n"
        "async def coroutine_function(call): pass\n"
        "def plain_function(call): pass\n"
        "def returns_a_coroutine(call): return coroutine_function(call)\n"
        "async def async_generator_function(call): yield\n"
        "@types.coroutine\n"
        "def generator_coroutine(call): yield\n"
        "marked = inspect.markcoroutinefunction(lambda call: coroutine_function(call))\n"
        "class Handlers:\n"
        "    async def method(self, call): pass\n"
        "    def plain_method(self, call): pass\n"
        "    @classmethod\n"
        "    async def class_method(cls, call): pass\n"
        "    @staticmethod\n"
        "    async def static_method(call): pass\n"
        "    async def __call__(self, call): pass\n"
        "handlers = Handlers()\n");
    // The instance handlers has an async __call__ yet is expected off the loop, so only the
    // callable object itself is judged, not the method a call would reach.
    const HandlerCase cases[] = {
        {"coroutine_function", true},
        {"handlers.method", true},
        {"Handlers.class_method", true},
        {"handlers.static_method", true},
        {"plain_function", false},
        {"lambda call: None", false},
        {"returns_a_coroutine", false},
        {"functools.partial(coroutine_function)", false},
        {"handlers", false},
        {"handlers.plain_method", false},
        {"async_generator_function", false},
        {"generator_coroutine", false},
        // Marked as a coroutine function, but a plain function by its code.
        {"marked", false},
        {"print", false},
        {"42", false},
    };
    for (const auto& c : cases) {
        const PyCallHandler handler(evaluate(c.handler), nullptr);
        EXPECT_EQ(handler.runs_on_loop(), c.on_loop) << c.handler;
        // Asking runs_on_loop must leave no Python exception pending, even for a builtin like
        // print or a non-callable like 42.
        EXPECT_FALSE(PyErr_Occurred()) << c.handler;
    }
}

}  // namespace
}  // namespace korvel::control::python
