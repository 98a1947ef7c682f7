#include <array>
#include <string>
#include <utility>

#include "control_error.hpp"
#include "embedded_python.hpp"
#include "event_dict.hpp"
#include "json_conversion.hpp"
#include "korvel/control/error_code.hpp"
#include "lifecycle.hpp"

namespace korvel::control::python {
namespace {

using testing::bind_name;
using testing::describe;
using testing::evaluate;
using testing::evaluate_truth;
using testing::run;

class JsonConversion : public testing::PythonTest {};

TEST_F(JsonConversion, ObjectsReachPythonWithSortedKeys) {
    auto object = value_to_python(Json::parse(R"({"b": 1, "a": {"z": null, "y": [true, 2.5]}})"));
    ASSERT_TRUE(object) << describe(std::move(object).error());
    bind_name("value", object->get());
    EXPECT_TRUE(evaluate_truth("list(value) == ['a', 'b'] and list(value['a']) == ['y', 'z']"));
    EXPECT_TRUE(evaluate_truth("value == {'a': {'y': [True, 2.5], 'z': None}, 'b': 1}"));
}

TEST_F(JsonConversion, ExtremeIntegersSurviveBothWays) {
    for (const char* expression : {"2**64 - 1", "-2**63", "0"}) {
        PyRef original = evaluate(expression);
        auto value = python_to_value(original.get());
        ASSERT_TRUE(value) << expression;
        EXPECT_TRUE(value->is_number_integer()) << expression;
        auto back = value_to_python(*value);
        ASSERT_TRUE(back);
        EXPECT_EQ(PyObject_RichCompareBool(back->get(), original.get(), Py_EQ), 1) << expression;
    }
    auto huge = python_to_value(evaluate("2**64").get());
    ASSERT_TRUE(huge);
    EXPECT_TRUE(huge->is_number_float());
}

TEST_F(JsonConversion, ReadsWhatJsonDumpsMakesOfPythonObjects) {
    const std::pair<const char*, const char*> cases[] = {
        {"None", "null"},
        {"{1: 'a'}", R"({"1":"a"})"},
        {"(1, 'two')", R"([1,"two"])"},
        {"{1: 'first', '1': 'second'}", R"({"1":"second"})"},
        {"{'b': 1, 'a': 2}", R"({"a":2,"b":1})"},
        {"'caf\\u00e9'", "\"caf\xc3\xa9\""},
    };
    for (const auto& [expression, json] : cases) {
        auto value = python_to_value(evaluate(expression).get());
        ASSERT_TRUE(value) << expression;
        EXPECT_EQ(value->dump(), json) << expression;
    }
    auto absent = python_to_value(nullptr);
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->is_null());
}

TEST_F(JsonConversion, RefusesWhatHasNoJsonForm) {
    run("nested = []\n"
        "for _ in range(128): nested = [nested]\n"
        "circular = []\n"
        "circular.append(circular)\n");
    const std::pair<const char*, const char*> cases[] = {
        {"float('nan')", "ValueError:"},
        {"[float('inf')]", "ValueError:"},
        {"{'x': -float('inf')}", "ValueError:"},
        {"nested", "ValueError:"},
        {"object()", "TypeError: Object of type object is not JSON serializable"},
        {"circular", "ValueError: Circular reference detected"},
        {"'\\ud800'", "ValueError:"},
    };
    for (const auto& [expression, start] : cases) {
        auto value = python_to_value(evaluate(expression).get());
        ASSERT_FALSE(value) << expression;
        EXPECT_TRUE(describe(std::move(value).error()).starts_with(start)) << expression;
    }
}

TEST_F(JsonConversion, AcceptsNestingUpToTheLimit) {
    run("nested = []\n"
        "for _ in range(127): nested = [nested]\n"
        "text_inside = ['[[[[' * 200]\n");
    auto deepest = python_to_value(evaluate("nested").get());
    ASSERT_TRUE(deepest) << describe(std::move(deepest).error());
    auto brackets_in_text = python_to_value(evaluate("text_inside").get());
    EXPECT_TRUE(brackets_in_text);
}

TEST_F(JsonConversion, ReplyResultsAreDeclinedOnceTheInterpreterIsGoingAway) {
    auto converted = reply_to_python(Json::parse(R"({"ok": true})"));
    ASSERT_TRUE(converted);
    INTERPRETER_GOING_AWAY.store(true);
    auto declined = reply_to_python(Json::parse(R"({"ok": true})"));
    ASSERT_FALSE(declined);
    EXPECT_EQ(describe(std::move(declined).error()),
              "ControlError: the Python interpreter shut down while this command was in flight");
}

class ControlErrors : public testing::PythonTest {};

TEST_F(ControlErrors, ARefusalCarriesTheWireNameOfEveryCode) {
    bind_name("ControlError", control_error_type());
    for (std::size_t i = 0; i < control_error_code_count; ++i) {
        const auto code = static_cast<ControlErrorCode>(i);
        PyRef error = to_control_error(ClientError::rejected(code, "refused")).into_exception();
        bind_name("error", error.get());
        bind_name("expected", testing::text(wire_name(code)).get());
        EXPECT_TRUE(evaluate_truth("type(error) is ControlError and error.code == expected"))
            << wire_name(code);
        EXPECT_TRUE(evaluate_truth(std::string("str(error) == 'control command rejected (") +
                                   std::string(display_name(code)) + "): refused'"));
    }
}

TEST_F(ControlErrors, OtherFailuresHaveCodeNone) {
    PyRef error =
        to_control_error(ClientError::timeout(Duration::from_millis(1500))).into_exception();
    bind_name("error", error.get());
    EXPECT_TRUE(evaluate_truth("error.code is None and isinstance(error, Exception)"));
    EXPECT_TRUE(evaluate_truth("str(error) == 'timed out awaiting a reply after 1.5s'"));
}

TEST_F(ControlErrors, OnceGoingAwayARefusalHasNoCodeAtAll) {
    INTERPRETER_GOING_AWAY.store(true);
    PyRef error = to_control_error(ClientError::rejected(ControlErrorCode::NotFound, "gone"))
                      .into_exception();
    bind_name("error", error.get());
    EXPECT_TRUE(evaluate_truth("not hasattr(error, 'code')"));
    EXPECT_TRUE(evaluate_truth("str(error) == 'control command rejected (NotFound): gone'"));
}

TEST_F(ControlErrors, TheTypeIsMadeOnceWithItsQualifiedName) {
    bind_name("ControlError", control_error_type());
    EXPECT_EQ(control_error_type(), control_error_type());
    EXPECT_TRUE(evaluate_truth(
        "ControlError.__module__ == 'korvel_control' and ControlError.__name__ == "
        "'ControlError' and ControlError.__bases__ == (Exception,) and 'code' not in "
        "vars(ControlError)"));
}

class EventDictionaries : public testing::PythonTest {};

TEST_F(EventDictionaries, HoldKindThenPayload) {
    const std::pair<EventKind, const char*> cases[] = {
        {EventKind::named(EventKind::Named::TransferCompleted),
         "event == {'kind': 'TransferCompleted', 'payload': {'a': 1, 'b': 2}} and "
         "list(event) == ['kind', 'payload'] and list(event['payload']) == ['a', 'b']"},
        {EventKind::from_str("RecordingFinished"), "event['kind'] == 'RecordingFinished'"},
    };
    for (const auto& [kind, check] : cases) {
        auto event = event_to_dict(kind, Json::parse(R"({"b": 2, "a": 1})"));
        ASSERT_TRUE(event);
        ASSERT_TRUE(*event);
        bind_name("event", (*event)->get());
        EXPECT_TRUE(evaluate_truth(check)) << check;
    }
    auto without_payload = event_to_dict(EventKind::named(EventKind::Named::StasisEnd), Json());
    ASSERT_TRUE(without_payload && *without_payload);
    bind_name("event", (*without_payload)->get());
    EXPECT_TRUE(evaluate_truth("event == {'kind': 'StasisEnd', 'payload': None}"));
}

TEST_F(EventDictionaries, AreDeclinedOnceTheInterpreterIsGoingAway) {
    INTERPRETER_GOING_AWAY.store(true);
    EXPECT_FALSE(event_to_dict(EventKind::named(EventKind::Named::StasisEnd), Json()));
}

}  // namespace
}  // namespace korvel::control::python
