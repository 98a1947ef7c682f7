/*
 * Checks how RunDispatch keeps a registry's bridge while runs are active. Each begin returns a
 * Lease, and a lease is ended by moving it into a scope that closes. A run begun with a handler
 * replaces the bridge, and the bridge lasts until the last lease of any run ends. A lease ending
 * on a thread without Python thread state leaves the release for the next ModuleEntry.
 */
#include "classes/run_dispatch.hpp"

#include <memory>
#include <string>
#include <thread>

#include "capi/entry.hpp"
#include "embedded_python.hpp"

namespace korvel::control::python {
namespace {

using testing::detached;
using testing::evaluate;
using testing::evaluate_truth;
using testing::run;

// The registry's bridge is seen through the handler it holds: a handler that only the
// bridge keeps is alive exactly as long as the bridge is in place.
class RunDispatchTest : public testing::PythonTest {
  protected:
    void SetUp() override {
        PythonTest::SetUp();
        run("import weakref\n"
            "class Handler:\n"
            "    def __call__(self, call): pass\n");
    }

    // A fresh handler, watched by `<name>()`.
    PyRef handler(const std::string& name) {
        // Deleting the namespace name after taking the weakref leaves the returned PyRef as the
        // handler's only strong reference.
        run("handler = Handler()\n" + name + " = weakref.ref(handler)\n");
        PyRef made = evaluate("handler");
        run("del handler");
        return made;
    }

    RunDispatch::Lease begin(PyRef run_handler) {
        auto locals = std::make_shared<const TaskLocals>(
            TaskLocals{PyRef::none(), PyRef::steal(PyContext_CopyCurrent()), nullptr});
        return RunDispatch::begin(dispatch, std::move(run_handler), std::move(locals));
    }

    std::shared_ptr<RunDispatch> dispatch = std::make_shared<RunDispatch>(CallRegistry::create());
};

TEST_F(RunDispatchTest, TheBridgeStaysUntilTheLastRunEnds) {
    auto first = begin(handler("first"));
    // An empty handler does not replace the bridge, yet this lease still keeps it alive until it
    // ends.
    auto second = begin(PyRef());
    {
        auto ended = std::move(first);
    }
    EXPECT_TRUE(evaluate_truth("first() is not None"));
    {
        auto ended = std::move(second);
    }
    EXPECT_TRUE(evaluate_truth("first() is None"));
}

TEST_F(RunDispatchTest, ALaterRunWithAHandlerReplacesTheBridge) {
    auto first = begin(handler("first"));
    auto second = begin(handler("second"));
    // Replacing the bridge freed the first handler immediately, even though the first lease is
    // still held.
    EXPECT_TRUE(evaluate_truth("first() is None and second() is not None"));
    {
        auto ended = std::move(second);
    }
    EXPECT_TRUE(evaluate_truth("second() is not None"));
    {
        auto ended = std::move(first);
    }
    EXPECT_TRUE(evaluate_truth("second() is None"));
}

TEST_F(RunDispatchTest, ARunEndingOnAnUnattachedThreadLeavesTheReleaseForTheNextEntry) {
    auto lease = begin(handler("first"));
    // The lease is moved into the thread's lambda and destroyed there when that thread finishes.
    detached([&] { std::thread([ended = std::move(lease)] {}).join(); });
    EXPECT_TRUE(evaluate_truth("first() is not None"));
    {
        ModuleEntry entry;
    }
    EXPECT_TRUE(evaluate_truth("first() is None"));
}

}  // namespace
}  // namespace korvel::control::python
