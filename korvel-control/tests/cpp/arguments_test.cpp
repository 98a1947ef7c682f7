/*
 * Checks the argument binder and the value extractors against CPython's own calling rules and
 * error wording. Each binding test builds a Call, which owns Python integers and lays them out as
 * a vectorcall array plus a keyword-name tuple. It passes that through bind or convert_arguments
 * with a constexpr declaration, then compares the bound slots or the described error text. The
 * conversion tests feed evaluated Python expressions to extract, extract_argument and
 * extract_parameter. The last test, a plain TEST without the Python fixture, renders each
 * declaration as a text-signature docstring.
 */
#include "convert/arguments.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/extract.hpp"
#include "embedded_python.hpp"

namespace korvel::control::python {
namespace {

using testing::describe;
using testing::evaluate;
using testing::run;

// Declares, in order, a required, b optional, c defaulting to 7, then keyword-only k optional and
// m required. Bound values keep this order, so slots 0 to 4 are a, b, c, k, m. Only a, b and c
// count as positional, which gives the "from 1 to 3" in the refusal messages.
constexpr auto act_arguments =
    describe_arguments("Thing", "act", required("a"), optional("b"), integer_default("c", 7),
                       keyword_only(optional("k")), keyword_only(required("m")));
// The empty class name makes messages read "place()" rather than "Thing.place()". With every
// parameter required, the count reads "takes 3" instead of a range.
constexpr auto all_required_arguments =
    describe_arguments("", "place", required("a"), required("b"), required("c"));
// Collects every positional into varargs under the name _args and declares no named parameter, so
// any keyword is unexpected.
constexpr auto collecting_arguments = describe_varargs("Thing", "__aexit__", "_args");

// A call's arguments as the interpreter would hand them over: positional values first,
// then one value per keyword name.
class Call {
  public:
    // Positional values go into values_ first, and each keyword's value follows in the order
    // given, matching the vectorcall layout in which the values for the names in names_ come after
    // the positional ones. PyTuple_SET_ITEM steals the new string, so the tuple owns the names.
    // Duplicate names stay as given, which a dict could not hold, so a keyword given twice can be
    // tested.
    Call(std::initializer_list<long> positional,
         std::initializer_list<std::pair<const char*, long>> keywords = {}) {
        for (long value : positional) values_.push_back(PyRef::steal(PyLong_FromLong(value)));
        names_ = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        Py_ssize_t index = 0;
        for (const auto& [name, value] : keywords) {
            PyTuple_SET_ITEM(names_.get(), index++, PyUnicode_FromString(name));
            values_.push_back(PyRef::steal(PyLong_FromLong(value)));
        }
        // raw_ holds the borrowed pointers the vectorcall form takes, while values_ keeps the
        // references they point to alive for as long as this Call exists.
        for (const auto& value : values_) raw_.push_back(value.get());
        positional_count_ = static_cast<Py_ssize_t>(positional.size());
    }

    // An empty names tuple is passed as nullptr, the vectorcall convention for a call with no
    // keywords. The result is built from pointers into raw_ and names_.
    CallArguments arguments() const {
        return CallArguments::vectorcall(raw_.data(), positional_count_,
                                         PyTuple_GET_SIZE(names_.get()) ? names_.get() : nullptr);
    }

  private:
    // Owns the positional values, then the keyword values, in call order.
    std::vector<PyRef> values_;
    // Borrowed pointers parallel to values_, one per element.
    std::vector<PyObject*> raw_;
    PyRef names_;
    Py_ssize_t positional_count_ = 0;
};

// Maps a null slot to -1; the values these tests read back are all non-negative, so -1 stands out.
long as_long(PyObject* value) {
    return value ? PyLong_AsLong(value) : -1;
}

class Binding : public testing::PythonTest {};

// a=10 and b=20 fill by position, m=50 and c=30 land in their declared slots whatever order they
// came in, and k, never given, reads as -1.
TEST_F(Binding, PlacesPositionalThenKeywordValuesInParameterOrder) {
    Call call({10, 20}, {{"m", 50}, {"c", 30}});
    auto bound = bind(act_arguments, call.arguments());
    ASSERT_TRUE(bound) << describe(std::move(bound).error());
    std::vector<long> values;
    for (PyObject* value : bound->values) values.push_back(as_long(value));
    EXPECT_EQ(values, (std::vector<long>{10, 20, 30, -1, 50}));
}

// One refusal case: case_name labels the assertion output, and message is the text expected after
// "TypeError: ".
struct BindingFailure {
    const char* case_name;
    Call call;
    std::string message;
};

TEST_F(Binding, RefusesWithCPythonWording) {
    // Each call breaks one rule: four positionals exceed a, b and c; z names no parameter; a comes
    // both by position and by name; m is named twice; a is missing; m, the required keyword-only
    // parameter, is missing. The first case passes m, so only the positional count is wrong.
    const BindingFailure failures[] = {
        {"too many positional", Call({1, 2, 3, 4}, {{"m", 1}}),
         "Thing.act() takes from 1 to 3 positional arguments but 4 were given"},
        {"unexpected keyword", Call({1}, {{"m", 1}, {"z", 2}}),
         "Thing.act() got an unexpected keyword argument 'z'"},
        {"given both ways", Call({1}, {{"a", 2}, {"m", 1}}),
         "Thing.act() got multiple values for argument 'a'"},
        {"keyword-only given twice", Call({1}, {{"m", 1}, {"m", 2}}),
         "Thing.act() got multiple values for argument 'm'"},
        {"missing positional", Call({}, {{"m", 1}}),
         "Thing.act() missing 1 required positional argument: 'a'"},
        {"missing keyword-only", Call({1}),
         "Thing.act() missing 1 required keyword-only argument: 'm'"},
    };
    for (const auto& failure : failures) {
        auto bound = bind(act_arguments, failure.call.arguments());
        // ASSERT stops at the first case that binds, naming it in the output.
        ASSERT_FALSE(bound) << failure.case_name;
        EXPECT_EQ(describe(std::move(bound).error()), "TypeError: " + failure.message)
            << failure.case_name;
    }
}

TEST_F(Binding, ListsMissingParametersAsCPythonDoes) {
    // Missing names are listed as CPython does: two joined by "and", three with commas and a final
    // ", and".
    const std::pair<Call, std::string> cases[] = {
        {Call({}), "place() missing 3 required positional arguments: 'a', 'b', and 'c'"},
        {Call({1}), "place() missing 2 required positional arguments: 'b' and 'c'"},
        {Call({1, 2, 3, 4}), "place() takes 3 positional arguments but 4 were given"},
    };
    for (const auto& [call, message] : cases) {
        auto bound = bind(all_required_arguments, call.arguments());
        ASSERT_FALSE(bound) << message;
        EXPECT_EQ(describe(std::move(bound).error()), "TypeError: " + message);
    }
}

// All three positionals land in varargs; the keyword call then fails because no named parameter
// can take exc.
TEST_F(Binding, CollectsSurplusPositionalsButStillRefusesKeywords) {
    Call positional({1, 2, 3});
    auto bound = bind(collecting_arguments, positional.arguments());
    ASSERT_TRUE(bound) << describe(std::move(bound).error());
    EXPECT_EQ(bound->varargs.size(), 3u);

    Call keyword({}, {{"exc", 1}});
    auto refused = bind(collecting_arguments, keyword.arguments());
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(std::move(refused).error()),
              "TypeError: Thing.__aexit__() got an unexpected keyword argument 'exc'");
}

TEST_F(Binding, ReadsTheKeywordDictOfAConstructor) {
    PyRef args = evaluate("(1,)");
    PyRef kwargs = evaluate("{'m': 5, 'b': 2}");
    // The constructor form arrives as an args tuple and a kwargs dict rather than a vectorcall
    // array. a=1 by position, and b=2 and m=5 by name, land in slots 0, 1 and 4, just as in the
    // vectorcall form.
    auto arguments = CallArguments::tuple_and_dict(args.get(), kwargs.get());
    auto bound = bind(act_arguments, arguments);
    ASSERT_TRUE(bound) << describe(std::move(bound).error());
    EXPECT_EQ(as_long(bound->values[0]), 1);
    EXPECT_EQ(as_long(bound->values[1]), 2);
    EXPECT_EQ(as_long(bound->values[4]), 5);
}

class Conversion : public testing::PythonTest {};

// Returns "accepted" when conversion succeeds, so an unexpected success still fails the string
// comparison with readable output.
template <class T>
std::string refusal(const char* expression) {
    PyRef value = evaluate(expression);
    auto converted = extract_argument<T>(value.get(), "param");
    if (converted) return "accepted";
    return describe(std::move(converted).error());
}

TEST_F(Conversion, RefusesWrongKindsWithTheNoteNamingTheParameter) {
    // For str, None is described as 'None' rather than as an object, and a lone surrogate cannot
    // become UTF-8, so it fails with UnicodeEncodeError. bool refuses any int, even 1. Each
    // unsigned width overflows one past its top, and uint64 also overflows at -1. int64 overflows
    // just outside -2**63 to 2**63-1. Where only the error class is fixed, the prefix length
    // matches it: 14 for "OverflowError:", 10 for "TypeError:", 19 for "UnicodeEncodeError:".
    const std::pair<std::string, std::string> cases[] = {
        {refusal<std::string>("5"),
         "TypeError: 'int' object is not an instance of 'str'\nwhile processing 'param'"},
        {refusal<std::string>("None"),
         "TypeError: 'None' is not an instance of 'str'\nwhile processing 'param'"},
        {refusal<std::string>("'\\ud800'").substr(0, 19), "UnicodeEncodeError:"},
        {refusal<bool>("1"),
         "TypeError: 'int' object is not an instance of 'bool'\nwhile processing 'param'"},
        {refusal<std::uint8_t>("256").substr(0, 14), "OverflowError:"},
        {refusal<std::uint16_t>("65536").substr(0, 14), "OverflowError:"},
        {refusal<std::uint32_t>("4294967296").substr(0, 14), "OverflowError:"},
        {refusal<std::uint64_t>("-1").substr(0, 14), "OverflowError:"},
        {refusal<std::uint64_t>("2**64").substr(0, 14), "OverflowError:"},
        {refusal<std::int64_t>("2**63").substr(0, 14), "OverflowError:"},
        {refusal<std::int64_t>("-2**63-1").substr(0, 14), "OverflowError:"},
        {refusal<std::uint64_t>("1.5").substr(0, 10), "TypeError:"},
        {refusal<std::uint64_t>("None").substr(0, 10), "TypeError:"},
        {refusal<Bytes>("'ab'").substr(0, 10), "TypeError:"},
        {refusal<Bytes>("5").substr(0, 10), "TypeError:"},
        {refusal<Bytes>("[1, 256]").substr(0, 14), "OverflowError:"},
        {refusal<Bytes>("[1, -1]").substr(0, 14), "OverflowError:"},
    };
    for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

TEST_F(Conversion, NotesEndEveryRefusal) {
    // Refusals of every class shown, overflow, wrong type and encoding, carry the parameter note
    // last.
    for (const std::string& described :
         {refusal<std::uint8_t>("256"), refusal<Bytes>("'ab'"), refusal<std::string>("'\\udc00'")})
        EXPECT_TRUE(described.ends_with("\nwhile processing 'param'")) << described;
}

TEST_F(Conversion, AcceptsEachKindsValues) {
    // Index is not an int but defines __index__, which the integer extractors accept: here it
    // yields 7 as a uint8.
    run("class Index:\n"
        "    def __index__(self): return 7\n");
    auto text = extract<std::string>(evaluate("'caf\\u00e9'").get());
    ASSERT_TRUE(text);
    // The text comes back as UTF-8, so é becomes the two bytes C3 A9.
    EXPECT_EQ(*text, "caf\xc3\xa9");
    auto index = extract<std::uint8_t>(evaluate("Index()").get());
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, 7);
    // 2**64 - 1 and -2**63 are the very ends of the two 64-bit ranges; the refusal test rejects
    // the values just past them.
    auto widest = extract<std::uint64_t>(evaluate("2**64 - 1").get());
    ASSERT_TRUE(widest);
    EXPECT_EQ(*widest, 18446744073709551615u);
    auto lowest = extract<std::int64_t>(evaluate("-2**63").get());
    ASSERT_TRUE(lowest);
    EXPECT_EQ(*lowest, INT64_MIN);
    auto truth = extract<bool>(evaluate("False").get());
    ASSERT_TRUE(truth);
    EXPECT_FALSE(*truth);
    // bytes, bytearray, list and tuple of integers all yield the same two bytes.
    for (const char* sequence :
         {"b'\\x01\\xff'", "bytearray(b'\\x01\\xff')", "[1, 255]", "(1, 255)"}) {
        auto bytes = extract<Bytes>(evaluate(sequence).get());
        ASSERT_TRUE(bytes) << sequence;
        EXPECT_EQ(*bytes, (Bytes{1, 255})) << sequence;
    }
}

TEST_F(Conversion, OptionalKindsTakeNoneAndAbsenceAsNotGiven) {
    // nullptr stands for a parameter that was not passed. For an optional kind, it and None both
    // give an empty optional, while a present value that fails conversion is still refused.
    auto absent = extract_argument<std::optional<std::string>>(nullptr, "param");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto none = extract_argument<std::optional<std::uint32_t>>(Py_None, "param");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto refused = extract_argument<std::optional<std::uint32_t>>(evaluate("-1").get(), "param");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(describe(std::move(refused).error()).starts_with("OverflowError:"));
}

TEST_F(Conversion, ADefaultIsNotOptional) {
    // A declared default is used only when the parameter is absent: nullptr yields 1, but None
    // goes on to the uint32 conversion and is refused as a non-integer.
    constexpr Parameter protocol = integer_default("protocol", 1);
    auto absent = extract_parameter<std::uint32_t>(nullptr, protocol);
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent, 1u);
    auto none = extract_parameter<std::uint32_t>(Py_None, protocol);
    ASSERT_FALSE(none);
    EXPECT_EQ(describe(std::move(none).error()),
              "TypeError: 'NoneType' object cannot be interpreted as an integer\n"
              "while processing 'protocol'");
}

// name is required and count defaults to 3. flag is keyword-only and defaults to true, and note is
// keyword-only and optional. The four type arguments of convert_arguments below follow this order.
constexpr auto defaults_arguments =
    describe_arguments("Thing", "configure", required("name"), integer_default("count", 3),
                       keyword_only(boolean_default("flag", true)), keyword_only(optional("note")));

TEST_F(Conversion, LeftOutParametersTakeTheDeclaredDefaults) {
    Call call({}, {{"name", 1}});
    // Only name is passed, by keyword, so count, flag and note take their declared defaults. The
    // PyRef slot gives back the passed int, 1.
    auto values = convert_arguments<PyRef, std::uint32_t, bool, std::optional<std::string>>(
        defaults_arguments, call.arguments());
    ASSERT_TRUE(values) << describe(std::move(values).error());
    auto& [name, count, flag, note] = *values;
    EXPECT_EQ(as_long(name.get()), 1);
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(flag);
    EXPECT_FALSE(note);
}

TEST_F(Conversion, TheFirstRefusalNamesItsParameter) {
    // -1 by position reaches count, which as a uint32 overflows, so the note names count.
    Call call({1, -1});
    auto values = convert_arguments<PyRef, std::uint32_t, bool, std::optional<std::string>>(
        defaults_arguments, call.arguments());
    ASSERT_FALSE(values);
    EXPECT_TRUE(describe(std::move(values).error()).ends_with("\nwhile processing 'count'"));
}

// d's elided default renders as "d=...". e and f follow a bare "*" because they are keyword-only,
// and f has no default though it comes after defaulted ones.
constexpr auto method_arguments =
    describe_arguments("Thing", "act", required("a"), optional("b"), integer_default("c", -7),
                       elided_default("d", "picked"), keyword_only(boolean_default("e", false)),
                       keyword_only(required("f")));
// For __new__, the signature is headed by the class name and has no $self.
constexpr auto constructor_arguments =
    describe_arguments("Thing", "__new__", required("a"), boolean_default("b", true));
// With no class name, the function gets no $self.
constexpr auto function_arguments = describe_arguments("", "place", required("a"));
constexpr auto bare_arguments = describe_arguments("Thing", "stop");
// Setting varargs after the declaration is built puts "*rest" between the positional and
// keyword-only parameters, where it takes the place of the bare "*".
constexpr auto collecting_keywords_arguments = [] {
    auto description =
        describe_arguments("Thing", "gather", required("a"), keyword_only(optional("k")));
    description.varargs = "rest";
    return description;
}();

TEST(TextSignature, RendersEachFormFromTheDeclaration) {
    // Each docstring is the signature, a "--" line and a blank line, then the body: the layout
    // CPython reads a text signature from. The body is empty where none is passed.
    const std::pair<const char*, std::string> cases[] = {
        {signature_doc<method_arguments>("Body."),
         "act($self, a, b=None, c=-7, d=..., *, e=False, f)\n--\n\nBody."},
        {signature_doc<constructor_arguments>(), "Thing(a, b=True)\n--\n\n"},
        {signature_doc<function_arguments>(), "place(a)\n--\n\n"},
        {signature_doc<bare_arguments>(), "stop($self)\n--\n\n"},
        {signature_doc<collecting_arguments>(), "__aexit__($self, *_args)\n--\n\n"},
        {signature_doc<collecting_keywords_arguments>(), "gather($self, a, *rest, k=None)\n--\n\n"},
    };
    for (const auto& [rendered, expected] : cases) EXPECT_EQ(rendered, expected);
}

// The binder's counts come from the declaration, where they are checked as it compiles.
static_assert(method_arguments.positional == 4 && method_arguments.required_positional == 1);
static_assert(all_required_arguments.required_positional == 3);
// defaults_arguments counts name and count; flag and note are keyword-only.
static_assert(defaults_arguments.positional == 2);

}  // namespace
}  // namespace korvel::control::python
