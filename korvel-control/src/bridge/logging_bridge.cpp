#include "bridge/logging_bridge.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/lifecycle.hpp"
#include "capi/object_cell.hpp"
#include "capi/py_ref.hpp"
#include "korvel/control/support/diagnostics.hpp"

namespace korvel::control::python {

namespace {

namespace diagnostics = korvel::control::diagnostics;
using diagnostics::Level;

struct Part {
    std::string_view target;
    const char* logger_name;
};

constexpr std::array<Part, 4> parts{{
    {diagnostics::target::session, "korvel_control.session"},
    {diagnostics::target::client, "korvel_control.client"},
    {diagnostics::target::server, "korvel_control.server"},
    {diagnostics::target::sip, "korvel_control.sip"},
}};

constexpr long python_level(Level level) {
    switch (level) {
        case Level::Trace:
            return 5;
        case Level::Debug:
            return 10;
        case Level::Info:
            return 20;
        case Level::Warn:
            return 30;
    }
    return 30;
}

std::optional<std::size_t> part_of(std::string_view target) {
    for (std::size_t index = 0; index < parts.size(); ++index)
        if (parts[index].target == target) return index;
    return std::nullopt;
}

struct QueuedRecord {
    Level level;
    std::size_t part;
    std::string message;
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;
};

// A value that would not read back as one word is quoted, so a line holds its fields
// unambiguously.
void append_value(std::string& text, std::string_view value) {
    const bool bare = !value.empty() && value != "None" &&
                      value.find_first_of(" \t\r\n\"\\=") == std::string_view::npos;
    if (bare) {
        text += value;
        return;
    }
    text += '"';
    for (const char c : value) {
        switch (c) {
            case '"':
                text += "\\\"";
                break;
            case '\\':
                text += "\\\\";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                text += c;
        }
    }
    text += '"';
}

std::string compose_message(const QueuedRecord& record) {
    std::string text = record.message;
    for (const auto& [name, value] : record.fields) {
        text += ' ';
        text += name;
        text += '=';
        if (value)
            append_value(text, *value);
        else
            text += "None";
    }
    return text;
}

// Records wait here for the one thread that hands them to logging, started with the first
// record. Pushing never waits on the interpreter.
class RecordQueue {
  public:
    void push(QueuedRecord record) {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
        if (!drainer_started_) start_drainer_locked();
        ready_.notify_one();
    }

    void wait_for_records() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !records_.empty(); });
    }

    std::deque<QueuedRecord> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

    // Held while records are handed to logging, so that the exit hook waits for a batch
    // under way and no batch starts once it is done.
    std::mutex& handling() { return handling_; }

  private:
    void start_drainer_locked();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<QueuedRecord> records_;
    bool drainer_started_ = false;
    std::mutex handling_;
};

std::array<ObjectCell, parts.size()> logger_cells;
ObjectCell fields_key_cell;
ObjectCell is_enabled_for_name;
ObjectCell make_record_name;
ObjectCell handle_name;
ObjectCell unknown_file_cell;

PyResult<PyObject*> logger_of(std::size_t part) {
    return logger_cells[part].get_or_init([part]() -> PyResult<PyRef> {
        auto logging = PyRef::steal(PyImport_ImportModule("logging"));
        if (!logging) return PyError::fetch();
        auto name = PyRef::steal(PyUnicode_FromString(parts[part].logger_name));
        if (!name) return PyError::fetch();
        return call_method(logging.get(), "getLogger", name.get());
    });
}

PyResult<bool> is_enabled_for(PyObject* logger, PyObject* level) {
    auto name = interned_name(is_enabled_for_name, "isEnabledFor");
    if (!name) return std::move(name).error();
    auto answer = PyRef::steal(PyObject_CallMethodOneArg(logger, *name, level));
    if (!answer) return PyError::fetch();
    const int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) return PyError::fetch();
    return truth != 0;
}

PyRef text_of(std::string_view text) {
    return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                             "backslashreplace"));
}

PyResult<PyRef> fields_of(const QueuedRecord& record) {
    auto fields = PyRef::steal(PyDict_New());
    if (!fields) return PyError::fetch();
    for (const auto& [name, value] : record.fields) {
        auto key = text_of(name);
        if (!key) return PyError::fetch();
        auto item = value ? text_of(*value) : PyRef::none();
        if (!item || PyDict_SetItem(fields.get(), key.get(), item.get()) < 0)
            return PyError::fetch();
    }
    return fields;
}

// logger.handle(logger.makeRecord(...)) for a record its logger is enabled for now: a thread
// that was not attached queued it unasked, and the level may have changed since one asked.
PyResult<void> handle_record(const QueuedRecord& record, std::string_view text) {
    auto logger = logger_of(record.part);
    if (!logger) return std::move(logger).error();
    auto level = PyRef::steal(PyLong_FromLong(python_level(record.level)));
    if (!level) return PyError::fetch();
    auto enabled = is_enabled_for(*logger, level.get());
    if (!enabled) return std::move(enabled).error();
    if (!*enabled) return {};

    auto fields = fields_of(record);
    if (!fields) return std::move(fields).error();
    auto fields_key = interned_name(fields_key_cell, "fields");
    if (!fields_key) return std::move(fields_key).error();
    auto extra = PyRef::steal(PyDict_New());
    if (!extra || PyDict_SetItem(extra.get(), *fields_key, fields->get()) < 0)
        return PyError::fetch();
    auto message = text_of(text);
    if (!message) return PyError::fetch();
    auto name = PyRef::steal(PyObject_GetAttrString(*logger, "name"));
    if (!name) return PyError::fetch();
    auto unknown_file = interned_name(unknown_file_cell, "(unknown file)");
    if (!unknown_file) return std::move(unknown_file).error();
    auto line = PyRef::steal(PyLong_FromLong(0));
    auto no_args = PyRef::steal(PyTuple_New(0));
    if (!line || !no_args) return PyError::fetch();

    auto make_record = interned_name(make_record_name, "makeRecord");
    if (!make_record) return std::move(make_record).error();
    // makeRecord(name, level, fn, lno, msg, args, exc_info, func, extra)
    PyObject* arguments[] = {*logger,       name.get(),    level.get(), *unknown_file, line.get(),
                             message.get(), no_args.get(), Py_None,     Py_None,       extra.get()};
    auto made = PyRef::steal(PyObject_VectorcallMethod(
        *make_record, arguments, std::size(arguments) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!made) return PyError::fetch();

    auto handle = interned_name(handle_name, "handle");
    if (!handle) return std::move(handle).error();
    auto handled = PyRef::steal(PyObject_CallMethodOneArg(*logger, *handle, made.get()));
    if (!handled) return PyError::fetch();
    return {};
}

// The calling thread is attached; a record that fails is reported and the rest go on.
void handle_batch(const std::deque<QueuedRecord>& batch, const std::vector<std::string>& texts) {
    for (std::size_t index = 0; index < batch.size(); ++index) {
        if (auto handled = handle_record(batch[index], texts[index]); !handled) {
            std::move(handled).error().restore();
            PyErr_FormatUnraisable("Exception ignored while logging a korvel_control diagnostic");
        }
    }
}

std::vector<std::string> compose_batch(const std::deque<QueuedRecord>& batch) {
    std::vector<std::string> texts;
    texts.reserve(batch.size());
    for (const auto& record : batch) texts.push_back(compose_message(record));
    return texts;
}

void drain(RecordQueue& queue) {
    for (;;) {
        queue.wait_for_records();
        std::lock_guard handling(queue.handling());
        const auto batch = queue.take();
        if (batch.empty()) continue;
        const auto texts = compose_batch(batch);
        // Declined once the interpreter is going away: the records are dropped.
        attach_if_running([&] {
            handle_batch(batch, texts);
            return true;
        });
    }
}

void RecordQueue::start_drainer_locked() {
    try {
        // Never joined: it sleeps on the queue, which is never destroyed, when the process
        // exits.
        std::thread(drain, std::ref(*this)).detach();
        drainer_started_ = true;
    } catch (const std::system_error&) {
        // Tried again with the next record; until then the records wait.
    }
}

PyResult<bool> logger_enabled_for(std::size_t part, Level level) {
    auto logger = logger_of(part);
    if (!logger) return std::move(logger).error();
    auto number = PyRef::steal(PyLong_FromLong(python_level(level)));
    if (!number) return PyError::fetch();
    return is_enabled_for(*logger, number.get());
}

// The calling thread is attached, and may have an exception pending, which is set aside
// while logging is asked. A logger that cannot be read lets the record through for the
// drainer to decide.
bool enabled_here(std::size_t part, Level level) {
    auto pending = PyRef::steal(PyErr_GetRaisedException());
    auto enabled = logger_enabled_for(part, level);
    if (!enabled) {
        std::move(enabled).error().restore();
        PyErr_FormatUnraisable("Exception ignored while reading the korvel_control log levels");
    }
    PyErr_SetRaisedException(std::move(pending).release());
    return !enabled || *enabled;
}

class LoggingSink : public diagnostics::Sink {
  public:
    explicit LoggingSink(RecordQueue& queue) : queue_(queue) {}

    void record(const diagnostics::Event& event) override {
        if (INTERPRETER_GOING_AWAY.load(std::memory_order_relaxed)) return;
        const auto part = part_of(event.target);
        if (!part) return;
        // An attached thread can ask logging at once; any other must not wait for the
        // interpreter, so the drainer asks for it.
        if (thread_is_attached() && !enabled_here(*part, event.level)) return;
        queue_.push({event.level, *part, std::string(event.message), event.fields});
    }

  private:
    RecordQueue& queue_;
};

// Never destroyed: the sink and the drainer use it for the rest of the process, which may
// still be emitting from runtime threads while it exits.
RecordQueue& record_queue() {
    static RecordQueue& queue = *std::make_unique<RecordQueue>().release();
    return queue;
}

// Set once by the first successful install, after which installing does nothing; read by
// the exit hook.
std::atomic<RecordQueue*> installed_queue{nullptr};

PyMutex install_mutex{};

}  // namespace

PyResult<void> install_logging_bridge() {
    struct Lock {
        explicit Lock(PyMutex& mutex) : mutex(mutex) { PyMutex_Lock(&mutex); }
        ~Lock() { PyMutex_Unlock(&mutex); }
        PyMutex& mutex;
    } lock(install_mutex);
    if (installed_queue.load(std::memory_order_acquire) != nullptr) return {};
    for (std::size_t part = 0; part < parts.size(); ++part)
        if (auto logger = logger_of(part); !logger) return std::move(logger).error();
    diagnostics::set_sink(std::make_shared<LoggingSink>(record_queue()));
    installed_queue.store(&record_queue(), std::memory_order_release);
    return {};
}

void flush_logging_and_close_guard() {
    RecordQueue* queue = installed_queue.load(std::memory_order_acquire);
    if (queue == nullptr) {
        INTERPRETER_GOING_AWAY.store(true, std::memory_order_relaxed);
        return;
    }
    std::unique_lock<std::mutex> handling(queue->handling(), std::defer_lock);
    Py_BEGIN_ALLOW_THREADS handling.lock();
    Py_END_ALLOW_THREADS const auto batch = queue->take();
    if (!batch.empty()) handle_batch(batch, compose_batch(batch));
    INTERPRETER_GOING_AWAY.store(true, std::memory_order_relaxed);
}

}  // namespace korvel::control::python
