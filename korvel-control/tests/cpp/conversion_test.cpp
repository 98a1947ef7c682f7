/*
 * Checks the conversions between the JSON value type and Python objects, and the Python-facing
 * error and event objects built on them. Inbound, parse_json_text followed by value_to_python, and
 * json_text_to_python in one pass, are each compared with json.loads of the same text, keys
 * sorted. Outbound, python_to_value must yield what the JSON reader makes of json.dumps's text, or
 * fail with the error json.dumps raises. Nesting is limited both ways, and integers outside 64
 * bits are kept as big integers. The ControlError and event-dict tests also cover
 * INTERPRETER_GOING_AWAY, after which replies and events are declined and refusals lose their
 * code.
 */
#include <array>
#include <string>
#include <utility>

#include "bridge/lifecycle.hpp"
#include "convert/control_error.hpp"
#include "convert/event_dict.hpp"
#include "convert/json_conversion.hpp"
#include "embedded_python.hpp"
#include "korvel/control/wire/error_code.hpp"
#include "support/control_error_codes.hpp"

namespace korvel::control::python {
namespace {

using testing::bind_name;
using testing::describe;
using testing::evaluate;
using testing::evaluate_truth;
using testing::run;

class JsonConversion : public testing::PythonTest {};

TEST_F(JsonConversion, ObjectsReachPythonWithSortedKeys) {
    // Keys arrive sorted at every level: "b", "a" become a, b, and the inner "z", "y" become y, z.
    auto object = value_to_python(Json::parse(R"({"b": 1, "a": {"z": null, "y": [true, 2.5]}})"));
    ASSERT_TRUE(object) << describe(std::move(object).error());
    bind_name("value", object->get());
    EXPECT_TRUE(evaluate_truth("list(value) == ['a', 'b'] and list(value['a']) == ['y', 'z']"));
    EXPECT_TRUE(evaluate_truth("value == {'a': {'y': [True, 2.5], 'z': None}, 'b': 1}"));
}

TEST_F(JsonConversion, ExtremeIntegersSurviveBothWays) {
    // Values at the 64-bit edges, and zero, stay plain JSON integers and come back equal.
    for (const char* expression : {"2**64 - 1", "-2**63", "0"}) {
        PyRef original = evaluate(expression);
        auto value = python_to_value(original.get());
        ASSERT_TRUE(value) << expression;
        EXPECT_TRUE(value->is_number_integer()) << expression;
        auto back = value_to_python(*value);
        ASSERT_TRUE(back);
        // RichCompareBool gives 1 only for equal values, so a changed number or a failed
        // comparison both fail here.
        EXPECT_EQ(PyObject_RichCompareBool(back->get(), original.get(), Py_EQ), 1) << expression;
    }
    // One step past either edge, and far past, the value is held as a big integer and converts
    // back to an exact Python int.
    for (const char* expression : {"2**64", "-2**63 - 1", "-(10**400)"}) {
        PyRef original = evaluate(expression);
        auto value = python_to_value(original.get());
        ASSERT_TRUE(value) << expression;
        EXPECT_TRUE(is_big_integer(*value)) << expression;
        auto back = value_to_python(*value);
        ASSERT_TRUE(back);
        bind_name("original", original.get());
        bind_name("back", back->get());
        EXPECT_TRUE(evaluate_truth("type(back) is int and back == original")) << expression;
    }
}

// The reference for an inbound value: json.loads of the frame's text, with each object's
// keys in sorted order (of a repeated key, the last value).
constexpr const char* define_reference_loads =
    "import json\n"
    "def sorted_object(pairs):\n"
    "    members = dict(pairs)\n"
    "    return {key: members[key] for key in sorted(members)}\n"
    "def reference_loads(text):\n"
    "    return json.loads(text, object_pairs_hook=sorted_object)\n"
    "def same(a, b):\n"
    "    if type(a) is not type(b): return False\n"
    "    if isinstance(a, dict): return list(a) == list(b) and all(same(a[k], b[k]) for k in a)\n"
    "    if isinstance(a, list): return len(a) == len(b) and all(map(same, a, b))\n"
    "    if isinstance(a, float): return repr(a) == repr(b)\n"
    "    return a == b\n";

TEST_F(JsonConversion, InboundValuesAreWhatJsonLoadsMakesOfTheFrameText) {
    run(define_reference_loads);
    // A value nested exactly json_nesting_limit deep is still accepted.
    const std::string deepest =
        std::string(json_nesting_limit, '[') + "0" + std::string(json_nesting_limit, ']');
    // The texts cover integers past 64 bits, a 401-digit number, float edges including the
    // smallest denormal, -0.0 and the largest finite double, escapes with a surrogate pair and
    // NUL, raw UTF-8, and a repeated key "k" whose last value wins.
    const std::string texts[] = {
        "18446744073709551616",
        "-18446744073709551617",
        "[18446744073709551615, -9223372036854775808, 9223372036854775808, 0, -0]",
        "1" + std::string(400, '3'),
        "[1e308, 5e-324, -0.0, 0.1, 1.7976931348623157e308, 2.2250738585072014e-308]",
        "[0.30000000000000004, 1E5, 1e-7, 123456789.123456789e-5, 2.5e+20, 1.0, 4.35]",
        R"("caf\u00e9 \ud83d\ude00 \u65e5\u672c \u0000 \" \\ \/")",
        "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe6\x97\xa5\"",
        R"({"b": {"y": [], "x": {}}, "a": "", "\u00e9": 1, "e": 2, "k": 1, "k": [true, false, null]})",
        "[]",
        "{}",
        deepest,
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        auto value = parse_json_text(text);
        ASSERT_TRUE(value) << value.error().text;
        auto converted = value_to_python(*value);
        ASSERT_TRUE(converted) << describe(std::move(converted).error());
        // An event payload kept as its text is built from the text, and must come out the same.
        auto from_text = json_text_to_python(text);
        ASSERT_TRUE(from_text) << describe(std::move(from_text).error());
        bind_name("converted", converted->get());
        bind_name("from_text", from_text->get());
        // The frame text is bound as a Python str for reference_loads.
        bind_name("text", testing::text(text).get());
        // same compares types, key order and float repr, so True against 1, or -0.0 against 0.0,
        // counts as a difference.
        EXPECT_TRUE(evaluate_truth("same(converted, reference_loads(text))"));
        EXPECT_TRUE(evaluate_truth("same(from_text, reference_loads(text))"));
    }
}

// A payload's text is made into objects in one pass; the reference is the value the JSON
// reader makes of the text, converted: the same objects, or the same refusal.
TEST_F(JsonConversion, TextsBecomeTheObjectsOfTheirParsedValue) {
    run(define_reference_loads);
    const std::string long_digits(400, '7');
    // json_nesting_limit empty arrays nested, the deepest accepted; the two cases after it wrap it
    // once more.
    const std::string deepest =
        std::string(json_nesting_limit, '[') + std::string(json_nesting_limit, ']');
    const std::string texts[] = {
        // Objects: nested, their keys sorted by their UTF-8 bytes, a repeated key's last value.
        R"({"b": {"y": 1, "x": [{"d": 1, "c": 2}]}, "a": 0})",
        R"({"k": 1, "k": 2})",
        R"({"k": {"a": 1}, "j": 0, "k": [2], "i": null, "k": "last"})",
        R"({"z": 1, "Z": 2, "\u00e9": 3, "e\u0301": 4, "": 5, "a\u0000b": 6, "a": 7, "\ud83d\ude00": 8})",
        "{\"caf\xc3\xa9\": 1, \"cafe\": 2, \"caf\": 3}",
        // Empty containers.
        "[]",
        "{}",
        R"({"a": {}, "b": [], "c": [[], {}]})",
        // Texts: escapes, surrogate pairs, NUL, UTF-8 as it arrived.
        R"("\ud83d\ude00 \u00e9\u65e5\u672c \" \\ \/ \b\f\n\r\t")",
        R"(["\u0000", "a\u0000", ""])",
        "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe6\x97\xa5\"",
        // Integers at and past the 64-bit edges, and far past them.
        "[9223372036854775807, 9223372036854775808, 18446744073709551615, 18446744073709551616]",
        "[-9223372036854775808, -9223372036854775809, -18446744073709551616, 0, -0]",
        long_digits,
        "-" + long_digits,
        R"({"s": "x", "n": )" + long_digits + R"(, "t": ["y", -)" + long_digits +
            R"(, "z"], "u": 1})",
        // Floats.
        "[0.1, -0.0, 1.0, 1E5, 1e-7, 5e-324, 1.7976931348623157e308, 2.5e+20, 123.456e-2]",
        "1e400",
        "-1e400",
        // Scalars alone.
        "true",
        "false",
        "null",
        "\"\"",
        // At the nesting limit, and past it.
        deepest,
        "[" + deepest + "]",
        R"({"a": )" + deepest + "}",
        // Refused.
        "",
        R"({"a": 1)",
        "[1,]",
        "1 2",
        R"("\ud800")",
        R"({"\udfff": 1})",
        "\"\xff\"",
        R"({"a" 1})",
    };
    // Three outcomes are allowed. If the reader refuses the text, the one-pass conversion must
    // fail with a ValueError of the same message; if the reader accepts it but value_to_python
    // refuses the value, with the same refusal; otherwise the objects must match.
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        auto objects = json_text_to_python(text);
        auto parsed = parse_json_text(text);
        if (!parsed) {
            ASSERT_FALSE(objects);
            EXPECT_EQ(describe(std::move(objects).error()),
                      describe(PyError::value_error(parsed.error().text)));
            continue;
        }
        auto reference = value_to_python(*parsed);
        if (!reference) {
            const std::string expected = describe(std::move(reference).error());
            ASSERT_FALSE(objects);
            EXPECT_EQ(describe(std::move(objects).error()), expected);
            continue;
        }
        ASSERT_TRUE(objects) << describe(std::move(objects).error());
        bind_name("objects", objects->get());
        bind_name("reference", reference->get());
        EXPECT_TRUE(evaluate_truth("same(objects, reference)"));
    }
}

// json.loads takes a lone surrogate; the JSON reader never did, so such a frame is dropped,
// and a Python text holding one is refused on the way out, after json.dumps's own errors.
TEST_F(JsonConversion, LoneSurrogatesHaveNoJsonForm) {
    // Lone surrogate escapes, high or low, in a value or in a key, make the reader refuse the
    // text.
    for (std::string_view text : {R"("\ud800")", R"(["\udfff"])", R"({"\ud83d": 1})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_json_text(text));
    }
    // In the last case the surrogate comes first, yet the expected error is json.dumps's TypeError
    // for object(), so the surrogate check follows the full json.dumps-like pass.
    const std::pair<const char*, const char*> cases[] = {
        {"'\\ud800'", "ValueError:"},
        {"{'\\udfff': 1}", "ValueError:"},
        {"['\\ud800', object()]", "TypeError: Object of type object is not JSON serializable"},
    };
    for (const auto& [expression, start] : cases) {
        SCOPED_TRACE(expression);
        auto value = python_to_value(evaluate(expression).get());
        ASSERT_FALSE(value);
        EXPECT_TRUE(describe(std::move(value).error()).starts_with(start));
    }
}

TEST_F(JsonConversion, ValuesNestedPastTheLimitAreRefused) {
    // Starts one level deep, and the loop wraps it json_nesting_limit more times, one level beyond
    // the limit; the message names 128 levels.
    Json value = Json::array();
    for (std::size_t level = 1; level < json_nesting_limit + 1; ++level)
        value = Json::array({std::move(value)});
    auto converted = value_to_python(value);
    ASSERT_FALSE(converted);
    EXPECT_EQ(describe(std::move(converted).error()),
              "ValueError: JSON nesting deeper than 128 levels is not accepted");
    const std::string text =
        std::string(json_nesting_limit + 1, '[') + std::string(json_nesting_limit + 1, ']');
    auto from_text = json_text_to_python(text);
    ASSERT_FALSE(from_text);
    EXPECT_EQ(describe(std::move(from_text).error()),
              "ValueError: JSON nesting deeper than 128 levels is not accepted");
}

// The reference for an outbound value: the JSON reader's value of json.dumps's text.
TEST_F(JsonConversion, OutboundValuesAreWhatJsonDumpsWrites) {
    // The subclasses override repr, str, items and iteration, and Level is an IntEnum; whatever
    // json.dumps makes of them is the expected value. deepest is 128 nested lists.
    run("import collections, enum, json\n"
        "class Level(enum.IntEnum):\n"
        "    HIGH = 3\n"
        "class Ratio(float):\n"
        "    def __repr__(self): return 'ratio'\n"
        "class Name(str):\n"
        "    def __str__(self): return 'name'\n"
        "class Items(dict):\n"
        "    def items(self): return [('z', 1)]\n"
        "class Iterated(list):\n"
        "    def __iter__(self): return iter([9])\n"
        "deepest = []\n"
        "for _ in range(127): deepest = [deepest]\n");
    // Non-str keys become strings as json.dumps writes them; the dict holding 1 and '1' gives two
    // "1" members, and the reader keeps the later one.
    const char* expressions[] = {
        "2**64",
        "[-2**64 - 1, 10**400, 2**63, -2**63, 0, True, False, None]",
        "[1e308, 5e-324, -0.0, 0.1, 1/3, 1e16, 2.5]",
        "'caf\u00e9 \U0001f600 \u65e5 \\x00 \\\\ \"'",
        "{1: 'a', 1.5: 'b', True: 'c', None: 'd', 2**70: 'e'}",
        "{float('nan'): 'f', float('inf'): 'g', float('-inf'): 'h'}",
        "{1: 'first', '1': 'second', 'b': (), 'a': {}}",
        "(1, [2, ()], '')",
        "[Level.HIGH, Ratio(2.5), Name('x'), {Level.HIGH: 1, Ratio(0.5): 2}]",
        "[Items(a=1), Iterated([1, 2]), collections.OrderedDict(b=1, a=2), Items()]",
        "deepest",
    };
    for (const char* expression : expressions) {
        SCOPED_TRACE(expression);
        PyRef object = evaluate(expression);
        auto value = python_to_value(object.get());
        ASSERT_TRUE(value) << describe(std::move(value).error());
        bind_name("value", object.get());
        PyRef dumped = evaluate("json.dumps(value)");
        // The json.dumps text is taken as UTF-8 and read back through the JSON reader to give the
        // reference value.
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(dumped.get(), &size);
        ASSERT_NE(data, nullptr);
        auto reference = parse_json_text(std::string_view(data, static_cast<std::size_t>(size)));
        ASSERT_TRUE(reference) << reference.error().text;
        // Both values go through the same writer, so any difference in keys, key order or numbers
        // shows in the compared text.
        std::string ours;
        std::string theirs;
        ASSERT_TRUE(append_json_text(ours, *value));
        ASSERT_TRUE(append_json_text(theirs, *reference));
        EXPECT_EQ(ours, theirs);
    }
}

TEST_F(JsonConversion, OutboundErrorsAreThoseOfJsonDumps) {
    // same_error requires the same type, message and __notes__, so notes json.dumps attaches must
    // match as well. circular and looped are a direct and an indirect cycle, and Hidden reports
    // int as its __class__.
    run("import json\n"
        "circular = []\n"
        "circular.append(circular)\n"
        "looped = {}\n"
        "looped['x'] = [looped]\n"
        "class Hidden:\n"
        "    __class__ = property(lambda self: int)\n"
        "def dumps_error(value):\n"
        "    try:\n"
        "        json.dumps(value)\n"
        "    except Exception as error:\n"
        "        return error\n"
        "def same_error(ours, theirs):\n"
        "    return (type(ours) is type(theirs) and str(ours) == str(theirs)\n"
        "            and getattr(ours, '__notes__', None) == getattr(theirs, '__notes__', "
        "None))\n");
    const char* expressions[] = {
        "object()",
        "[1, {'a': (2, {3: set()})}]",
        "{1.5: b'x'}",
        "[{object(): 1}]",
        "circular",
        "looped",
        "[Hidden()]",
        // json.dumps fails on the object before the reader would see the NaN.
        "[float('nan'), object()]",
    };
    for (const char* expression : expressions) {
        SCOPED_TRACE(expression);
        PyRef object = evaluate(expression);
        auto value = python_to_value(object.get());
        ASSERT_FALSE(value);
        // into_exception gives the Python exception object whose notes are compared; the failure
        // message describes a clone, leaving ours bound.
        PyRef ours = std::move(value).error().into_exception();
        bind_name("ours", ours.get());
        bind_name("value", object.get());
        EXPECT_TRUE(evaluate_truth("same_error(ours, dumps_error(value))"))
            << describe(PyError::from_exception(ours.clone()));
    }
}

TEST_F(JsonConversion, ReadsWhatJsonDumpsMakesOfPythonObjects) {
    // dump() writes compact JSON. For {1: 'first', '1': 'second'}, both keys become "1" and the
    // later value wins.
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
    // A null object converts to JSON null rather than failing.
    auto absent = python_to_value(nullptr);
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->is_null());
}

TEST_F(JsonConversion, RefusesWhatHasNoJsonForm) {
    // range(128) wraps around [] give 129 levels, one more than the 128 accepted; circular
    // contains itself.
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
    // 127 wraps give 128 levels, accepted, and brackets inside a string do not count toward
    // nesting.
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
    // After the flag is set, the same reply is declined with a ControlError instead of converted.
    INTERPRETER_GOING_AWAY.store(true);
    auto declined = reply_to_python(Json::parse(R"({"ok": true})"));
    ASSERT_FALSE(declined);
    EXPECT_EQ(describe(std::move(declined).error()),
              "ControlError: the Python interpreter shut down while this command was in flight");
}

class ControlErrors : public testing::PythonTest {};

TEST_F(ControlErrors, ARefusalCarriesTheWireNameOfEveryCode) {
    bind_name("ControlError", control_error_type());
    // Each row gives a code, its wire name, which becomes error.code, and its display name, which
    // appears in the message.
    for (const auto& [code, wire, display] : control::testing::error_code_names) {
        PyRef error = to_control_error(ClientError::rejected(code, "refused")).into_exception();
        bind_name("error", error.get());
        EXPECT_TRUE(evaluate_truth("type(error) is ControlError and error.code == '" +
                                   std::string(wire) + "'"))
            << wire;
        EXPECT_TRUE(evaluate_truth("str(error) == 'control command rejected (" +
                                   std::string(display) + "): refused'"))
            << wire;
    }
}

TEST_F(ControlErrors, OtherFailuresHaveCodeNone) {
    // A timeout is not a refusal, so code is None; 1500 ms is rendered as 1.5s.
    PyRef error =
        to_control_error(ClientError::timeout(Duration::from_millis(1500))).into_exception();
    bind_name("error", error.get());
    EXPECT_TRUE(evaluate_truth("error.code is None and isinstance(error, Exception)"));
    EXPECT_TRUE(evaluate_truth("str(error) == 'timed out awaiting a reply after 1.5s'"));
}

TEST_F(ControlErrors, OnceGoingAwayARefusalHasNoCodeAtAll) {
    // Once going away, the exception is built without a code attribute, though the message still
    // names the code.
    INTERPRETER_GOING_AWAY.store(true);
    PyRef error = to_control_error(ClientError::rejected(ControlErrorCode::NotFound, "gone"))
                      .into_exception();
    bind_name("error", error.get());
    EXPECT_TRUE(evaluate_truth("not hasattr(error, 'code')"));
    EXPECT_TRUE(evaluate_truth("str(error) == 'control command rejected (NotFound): gone'"));
}

TEST_F(ControlErrors, TheTypeIsMadeOnceWithItsQualifiedName) {
    bind_name("ControlError", control_error_type());
    // Repeated calls return the same type object; code is absent from the class and set only on
    // instances.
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
        auto event = event_to_dict(kind, R"({"b": 2, "a": 1})");
        // event_to_dict's result holds a value that is itself checked for presence, hence the two
        // assertions. The dict has kind first and payload second, with payload keys sorted, so
        // "b", "a" become a, b.
        ASSERT_TRUE(event);
        ASSERT_TRUE(*event);
        bind_name("event", (*event)->get());
        EXPECT_TRUE(evaluate_truth(check)) << check;
    }
    // A payload text of "null" becomes None.
    auto without_payload = event_to_dict(EventKind::named(EventKind::Named::StasisEnd), "null");
    ASSERT_TRUE(without_payload && *without_payload);
    bind_name("event", (*without_payload)->get());
    EXPECT_TRUE(evaluate_truth("event == {'kind': 'StasisEnd', 'payload': None}"));
}

TEST_F(EventDictionaries, AreDeclinedOnceTheInterpreterIsGoingAway) {
    INTERPRETER_GOING_AWAY.store(true);
    // With the flag set, the result itself tests false.
    EXPECT_FALSE(event_to_dict(EventKind::named(EventKind::Named::StasisEnd), "null"));
}

}  // namespace
}  // namespace korvel::control::python
