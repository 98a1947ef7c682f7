/*
 * Checks that references dropped on a thread with no Python thread state stay pending instead of
 * being released there. They are freed by the next outermost ModuleEntry or by a thread attaching
 * through attach_if_running. A weakref probe in the shared namespace shows whether the watched
 * object is still alive. The last test sets INTERPRETER_GOING_AWAY, which PythonTest::TearDown
 * clears, and expects attach_if_running to decline.
 */
#include <thread>

#include "bridge/lifecycle.hpp"
#include "capi/entry.hpp"
#include "embedded_python.hpp"

namespace korvel::control::python {
namespace {

using testing::detached;
using testing::evaluate;
using testing::evaluate_truth;
using testing::run;

class PendingReleases : public testing::PythonTest {
  protected:
    // A reference to a fresh object that only `probe` watches besides it.
    PyRef watched_object() {
        run("import weakref\n"
            "class Watched: pass\n"
            "watched = Watched()\n"
            "probe = weakref.ref(watched)\n");
        PyRef object = evaluate("watched");
        // Removing the namespace name leaves the returned PyRef as the only strong reference, so
        // releasing it frees the object at once.
        run("del watched");
        return object;
    }

    void drop_on_unattached_thread(PyRef object) {
        // The reset happens on a freshly created std::thread, which has no Python thread state of
        // its own.
        detached([&] { std::thread([&] { object.reset(); }).join(); });
    }
};

TEST_F(PendingReleases, AnAttachedThreadReleasesAtOnce) {
    PyRef object = watched_object();
    object.reset();
    EXPECT_TRUE(evaluate_truth("probe() is None"));
}

TEST_F(PendingReleases, ADropOffTheInterpreterWaitsForTheNextEntry) {
    drop_on_unattached_thread(watched_object());
    EXPECT_TRUE(evaluate_truth("probe() is not None"));
    {
        ModuleEntry entry;
    }
    EXPECT_TRUE(evaluate_truth("probe() is None"));
}

TEST_F(PendingReleases, ANestedEntryLeavesThemForTheOutermost) {
    ModuleEntry outer;
    drop_on_unattached_thread(watched_object());
    {
        ModuleEntry inner;
    }
    // The inner entry is not the outermost, so leaving it releases nothing.
    EXPECT_TRUE(evaluate_truth("probe() is not None"));
}

TEST_F(PendingReleases, AThreadAttachingThroughTheGuardReleasesThem) {
    drop_on_unattached_thread(watched_object());
    detached(
        [] { std::thread([] { static_cast<void>(attach_if_running([] { return 0; })); }).join(); });
    EXPECT_TRUE(evaluate_truth("probe() is None"));
}

TEST_F(PendingReleases, TheGuardDeclinesOnceGoingAway) {
    bool ran = false;
    INTERPRETER_GOING_AWAY.store(true);
    detached([&] {
        std::thread([&] { ran = attach_if_running([] { return true; }).value_or(false); }).join();
    });
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvel::control::python
