#include "korvel/control/runtime.hpp"

#include <algorithm>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace korvel::control {

namespace asio = boost::asio;

namespace {

struct Runtime {
    explicit Runtime(unsigned workers)
        : context(static_cast<int>(workers)), work(context.get_executor()), worker_count(workers) {
        for (unsigned i = 0; i < workers; ++i) std::thread([this] { context.run(); }).detach();
    }

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    unsigned worker_count;
};

Runtime& runtime() {
    // Leaked on purpose: detached bodies may still run while the process exits, so the
    // context must survive static destruction.
    static Runtime& instance =
        *std::make_unique<Runtime>(std::max(1u, std::thread::hardware_concurrency())).release();
    return instance;
}

}  // namespace

asio::any_io_executor runtime_executor() {
    return runtime().context.get_executor();
}

unsigned runtime_worker_count() {
    return runtime().worker_count;
}

}  // namespace korvel::control
