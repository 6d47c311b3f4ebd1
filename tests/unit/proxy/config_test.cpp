/*
 * Checks configuration reading from the bottom up: YAML text becomes typed values, values convert
 * to text, integers and booleans, a registry answers keys from a stored layer and then the file,
 * and a load searches directories and fills in defaults. Where the kind of a value matters, it is
 * compared as the text Describe gives, which names kind and content. The loading tests share a
 * fixture that points HOME at a temporary root and collects what the load prints in stdout_. A
 * file that cannot be used still gives a registry with the defaults; incomplete syslog settings or
 * an unknown host name make the load fail.
 */
#include "proxy/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace tarnwell::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A compact, exact text of a value's kind and content, so that tables can compare values.
std::string Describe(const Value& value) {
  if (value.IsNull()) return "null";
  // get_if matches the stored kind exactly, so nothing is converted on the way: the integer 1
  // gives int:1 and not bool:true. Texts are written bare, without quotes or escapes, with the
  // prefix alone to tell them from numbers.
  if (const auto* b = std::get_if<bool>(&value.v)) return *b ? "bool:true" : "bool:false";
  if (const auto* i = std::get_if<int64_t>(&value.v)) return "int:" + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value.v)) {
    // A NaN carries a sign that to_chars may write, so every NaN gets the one text.
    if (std::isnan(*d)) return "float:nan";
    char buf[64];
    // Without a precision, to_chars writes the shortest digits that read back to the same double,
    // which fit in 64 bytes, so the result is used without a look at its error code. A whole
    // number gets no point: 2.0 gives float:2.
    auto end = std::to_chars(buf, buf + sizeof buf, *d).ptr;
    return "float:" + std::string(buf, end);
  }
  if (const auto* s = std::get_if<std::string>(&value.v)) return "text:" + *s;
  if (const auto* l = std::get_if<Value::List>(&value.v)) {
    std::string out = "[";
    for (size_t i = 0; i < l->size(); ++i) out += (i ? ", " : "") + Describe((*l)[i]);
    return out + "]";
  }
  std::string out = "{";
  bool first = true;
  // A mapping is the one kind left here, so the pointer is not checked. The expected texts list
  // keys in sorted order, as the map gives them.
  for (const auto& [k, v] : *value.AsMap()) {
    out += (first ? "" : ", ") + k + ": " + Describe(v);
    first = false;
  }
  return out + "}";
}

// ---------------------------------------------------------------------------------------------
// YAML typing

struct TypingCase {
  std::string scalar;  // written after "v: "
  std::string expected;
};

// Plain scalars take YAML 1.1 types; quoted and block scalars stay text.
TEST(ConfigYamlTyping, ScalarsTakeYaml11Types) {
  // Numbers outside a form fall back to text instead of failing. 017 is octal, 8 + 7 = 15, but 09
  // has no octal reading and stays text; 9223372036854775808 is one above the largest int64 and
  // keeps its digits as text rather than turn into a float; 1:30 stays text, though YAML 1.1 could
  // read it as 90. Booleans and null need one of the listed spellings, so yEs and nULL are texts.
  const TypingCase cases[] = {
      {"y", "bool:true"},
      {"Y", "bool:true"},
      {"yes", "bool:true"},
      {"Yes", "bool:true"},
      {"YES", "bool:true"},
      {"true", "bool:true"},
      {"True", "bool:true"},
      {"TRUE", "bool:true"},
      {"on", "bool:true"},
      {"On", "bool:true"},
      {"ON", "bool:true"},
      {"n", "bool:false"},
      {"N", "bool:false"},
      {"no", "bool:false"},
      {"No", "bool:false"},
      {"NO", "bool:false"},
      {"false", "bool:false"},
      {"False", "bool:false"},
      {"FALSE", "bool:false"},
      {"off", "bool:false"},
      {"Off", "bool:false"},
      {"OFF", "bool:false"},
      {"yEs", "text:yEs"},
      {"oN", "text:oN"},
      {"\"yes\"", "text:yes"},
      {"'off'", "text:off"},
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"nULL", "text:nULL"},
      {"\"null\"", "text:null"},
      {"\"\"", "text:"},
      {"''", "text:"},
      {"8080", "int:8080"},
      {"+12", "int:12"},
      {"-12", "int:-12"},
      {"0", "int:0"},
      {"-0", "int:0"},
      {"0x1F", "int:31"},
      {"0x1f", "int:31"},
      {"-0x10", "int:-16"},
      {"0x_ff", "int:255"},
      {"017", "int:15"},
      {"0b101", "int:5"},
      {"-0b11", "int:-3"},
      {"1_000_000", "int:1000000"},
      {"9223372036854775807", "int:9223372036854775807"},
      {"-9223372036854775808", "int:-9223372036854775808"},
      {"9223372036854775808", "text:9223372036854775808"},
      {"09", "text:09"},
      {"0X1F", "text:0X1F"},
      {"0b102", "text:0b102"},
      {"0x", "text:0x"},
      {"1:30", "text:1:30"},
      {"\"8080\"", "text:8080"},
      {"1.5", "float:1.5"},
      {"-1.5", "float:-1.5"},
      {".5", "float:0.5"},
      {"2.", "float:2"},
      {"1_000.25", "float:1000.25"},
      {"6.02e+23", "float:6.02e+23"},
      {"1e3", "float:1000"},
      {"-2.5E-3", "float:-0.0025"},
      {".inf", "float:inf"},
      {"+.Inf", "float:inf"},
      {"-.INF", "float:-inf"},
      {".nan", "float:nan"},
      {".NaN", "float:nan"},
      {".NAN", "float:nan"},
      {"-.nan", "text:-.nan"},
      {".Nan", "text:.Nan"},
      {"1.2.3", "text:1.2.3"},
      {"1e", "text:1e"},
      {".", "text:."},
      {"'1.5'", "text:1.5"},
      {"!!str 12", "text:12"},
      {"!!str yes", "text:yes"},
      {"!!int 12", "int:12"},
      {"hello world", "text:hello world"},
      {"|\n  12\n", "text:12\n"},
      {">\n  yes\n", "text:yes\n"},
      {"[1, \"2\", ~, off]", "[int:1, text:2, null, bool:false]"},
  };
  for (const auto& c : cases) {
    // The scalar goes behind a key, so the empty one is a key without a value and gives null. The
    // block scalars bring their own line breaks and indentation.
    ParseResult parsed = ParseYaml("v: " + c.scalar + "\n");
    ASSERT_TRUE(parsed) << c.scalar << ": " << parsed.error().text;
    ASSERT_EQ(parsed->count("v"), 1u) << c.scalar;
    EXPECT_EQ(Describe(parsed->at("v")), c.expected) << "scalar: " << c.scalar;
  }
}

// Keys are folded at every depth, also inside lists and for quoted keys; values keep their case.
TEST(ConfigYamlTyping, KeysFoldToLowerCaseAtEveryDepth) {
  // Keys do not take types as values do: True and 0x10 stay the texts that were written and are
  // merely folded, giving "true" and not a boolean, "0x10" and not 16. The value MixedCase is left
  // alone.
  ParseResult parsed = ParseYaml(
      "Proxy:\n"
      "  Port: 8080\n"
      "  EXPOSE:\n"
      "    Name: MixedCase\n"
      "Items:\n"
      "  - {Name: A}\n"
      "\"QUOTED\": 1\n"
      "True: 2\n"
      "0x10: 3\n");
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(Describe(Value(*parsed)),
            "{0x10: int:3, items: [{name: text:A}], "
            "proxy: {expose: {name: text:MixedCase}, port: int:8080}, quoted: int:1, true: int:2}");
}

// Merge keys copy a mapping's entries; the mapping's own entries win, then earlier merges.
TEST(ConfigYamlTyping, MergeKeysFillMissingEntries) {
  ParseResult parsed = ParseYaml(
      "base: &base\n"
      "  host: a\n"
      "  port: 1\n"
      "other: &other\n"
      "  port: 2\n"
      "  listen: b\n"
      "forward:\n"
      "  <<: [*base, *other]\n"
      "  Host: c\n"
      "literal:\n"
      "  \"<<\": x\n");
  ASSERT_TRUE(parsed) << parsed.error().text;
  // Host: c folds to host and beats the a of base. The port is in both merged mappings, and base
  // comes first, so 1 wins over 2; listen is in other alone.
  EXPECT_EQ(Describe(parsed->at("forward")), "{host: text:c, listen: text:b, port: int:1}");
  EXPECT_EQ(Describe(parsed->at("literal")), "{<<: text:x}");
}

struct DocumentCase {
  std::string name;
  std::string text;
  std::string expected;  // Describe() of the map, or the error's beginning after "error:"
};

// Empty documents give an empty mapping; every other failure gives the parse error text.
TEST(ConfigYamlTyping, DocumentsAndErrors) {
  const DocumentCase cases[] = {
      {"empty", "", "{}"},
      {"comments only", "# nothing\n   # here\n", "{}"},
      {"null document", "~\n", "{}"},
      {"syntax error on line 3", "a: 1\nb: 2\n  c: 3\n",
       "error:While parsing config: yaml: line 3: "},
      {"unclosed flow list on line 2", "a: 1\nb: [1, 2\n",
       "error:While parsing config: yaml: line "},
      {"list document", "- a\n- b\n",
       "error:While parsing config: yaml: unmarshal errors:\n  line 1: the document is a list, not "
       "a mapping"},
      {"text document", "\n\nhello\n",
       "error:While parsing config: yaml: unmarshal errors:\n  line 3: the document is a text, not "
       "a mapping"},
      {"quoted empty document", "''\n",
       "error:While parsing config: yaml: unmarshal errors:\n  line 1: "},
      {"two complex keys", "ok: 1\n? [1, 2]\n: v\n{a: 1}: w\n",
       "error:While parsing config: yaml: unmarshal errors:\n  line 2: a mapping key must be a "
       "scalar, not a list\n  line 4: a mapping key must be a scalar, not a mapping"},
      {"alias inside its own anchor", "a: &x\n  b: *x\n",
       "error:While parsing config: yaml: unmarshal errors:\n  line "},
      {"merge of a scalar", "a:\n  <<: 5\n",
       "error:While parsing config: yaml: unmarshal errors:\n  line 2: a merge key needs"},
  };
  for (const auto& c : cases) {
    ParseResult parsed = ParseYaml(c.text);
    // The marker is 6 characters long and is cut off by substr(6). Failures are compared by their
    // beginning, since more wording may follow, while good documents must match whole.
    if (c.expected.starts_with("error:")) {
      ASSERT_FALSE(parsed) << c.name;
      EXPECT_THAT(parsed.error().text, StartsWith(c.expected.substr(6))) << c.name;
    } else {
      ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().text;
      EXPECT_EQ(Describe(Value(*parsed)), c.expected) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Conversions

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(ConfigConversion, ToText) {
  // Doubles are written in full and never with an exponent: 1e21 gives a 1 and 21 zeros, and the
  // smallest double 323 zeros after the point before its 5. Whole doubles lose the point, so
  // 8080.0 can serve as a port. Null, lists and mappings have no text and give an empty one.
  const struct {
    Value value;
    std::string expected;
  } cases[] = {
      {Value("As Is"), "As Is"},
      {Value(int64_t{-42}), "-42"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(8080.0), "8080"},
      {Value(1.5), "1.5"},
      {Value(-0.25), "-0.25"},
      {Value(0.1), "0.1"},
      {Value(0.0), "0"},
      {Value(123456.789), "123456.789"},
      {Value(1e21), "1000000000000000000000"},
      {Value(1.5e-7), "0.00000015"},
      {Value(6.02e23), "602000000000000000000000"},
      {Value(5e-324), "0." + std::string(323, '0') + "5"},
      {Value(1.7976931348623157e308), "17976931348623157" + std::string(292, '0')},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(), ""},
      {Value(Value::List{Value(1)}), ""},
      {Value(Value::Map{{"a", Value(1)}}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToText(c.value), c.expected) << Describe(c.value);
}

// The text of every finite double reads back to the same double.
TEST(ConfigConversion, ToTextOfDoublesRoundTrips) {
  // Values that show lost digits: 9007199254740993 is 2^53 + 1, which a double cannot hold and
  // rounds to 9007199254740992, and near 1e15 doubles lie 0.125 apart, so 1e15 + 0.3 is stored as
  // 1e15 + 0.25. The text must lead back to the stored value, not to the one written here.
  const double values[] = {0.3, 2.0 / 3, 1e-300, 123e300, 4.35, 9007199254740993.0, 1e15 + 0.3};
  for (double d : values) {
    std::string text = ToText(Value(d));
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(ConfigConversion, ToInt) {
  // Doubles are cut toward zero, and one that does not fit gives 0 instead of the nearest limit:
  // 2^63 gives 0, while -2^63 is the smallest int64 and passes. A text must be a number from end
  // to end, so "1 " and "1_000" give 0, although the YAML scalar 1_000 is an integer. The prefix
  // sets the base: "010" is 8, and "08" is no octal number and gives 0.
  const struct {
    Value value;
    int64_t expected;
  } cases[] = {
      {Value(int64_t{-7}), -7},
      {Value(2.9), 2},
      {Value(-2.9), -2},
      {Value(kNaN), 0},
      {Value(kInf), 0},
      {Value(-kInf), 0},
      {Value(1e19), 0},
      {Value(9223372036854775808.0), 0},
      {Value(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
      {Value("42"), 42},
      {Value("+7"), 7},
      {Value("-7"), -7},
      {Value("0x10"), 16},
      {Value("0X1f"), 31},
      {Value("-0x10"), -16},
      {Value("010"), 8},
      {Value("0"), 0},
      {Value("08"), 0},
      {Value("0x"), 0},
      {Value("-"), 0},
      {Value(""), 0},
      {Value(" 1"), 0},
      {Value("1 "), 0},
      {Value("1_000"), 0},
      {Value("1.5"), 0},
      {Value("abc"), 0},
      {Value("9223372036854775807"), std::numeric_limits<int64_t>::max()},
      {Value("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
      {Value("9223372036854775808"), 0},
      {Value("0x10000000000000000"), 0},
      {Value(true), 1},
      {Value(false), 0},
      {Value(), 0},
      {Value(Value::List{Value(3)}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToInt(c.value), c.expected) << Describe(c.value);
}

TEST(ConfigConversion, ToBool) {
  // Integers other than 0 are true, but the double 1.0 is false, and a text counts by its
  // spelling: "yes" is false here, while an unquoted yes was made a boolean by the parser before
  // it comes this far.
  const struct {
    Value value;
    bool expected;
  } cases[] = {
      {Value(true), true},
      {Value(false), false},
      {Value("1"), true},
      {Value("t"), true},
      {Value("T"), true},
      {Value("TRUE"), true},
      {Value("true"), true},
      {Value("True"), true},
      {Value("0"), false},
      {Value("tRUE"), false},
      {Value("yes"), false},
      {Value("on"), false},
      {Value(""), false},
      {Value(2), true},
      {Value(-1), true},
      {Value(0), false},
      {Value(1.0), false},
      {Value(), false},
      {Value(Value::List{Value(true)}), false},
      {Value(Value::Map{{"a", Value(true)}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ToBool(c.value), c.expected) << Describe(c.value);
}

TEST(ConfigConversion, ParseBoolTextKnowsOnlyItsForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolText(t), true);
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBoolText(f), false);
  }
  for (const char* other : {"", "yes", "tRue", "2", " true", "TRUE "}) {
    // nullopt keeps "not a boolean" apart from false, which ToBool does not: it gives false for
    // "yes".
    EXPECT_EQ(ParseBoolText(other), std::nullopt) << other;
  }
}

// ---------------------------------------------------------------------------------------------
// Lookup

Registry RegistryFrom(const std::string& yaml) {
  ParseResult parsed = ParseYaml(yaml);
  // ASSERT_TRUE returns without a value and so does not compile in a function that returns one. A
  // failed parse is reported here and an empty registry returned, so the test goes on to fail at
  // its lookups.
  EXPECT_TRUE(parsed) << parsed.error().text;
  if (!parsed) return Registry();
  return Registry(std::move(*parsed));
}

TEST(ConfigLookup, FlatKeysCaseFoldingNullsAndNonMappings) {
  Registry registry = RegistryFrom(
      "proxy.port: 8080\n"
      "Proxy:\n"
      "  Listen: 0.0.0.0\n"
      "  expose.enabled: off\n"
      "  EXPOSE:\n"
      "    Debug: yes\n"
      "  passthrough_when_unavailable: \"\"\n"
      "agent:\n"
      "  connect: ~\n"
      "forward.host: flat\n"
      "forward:\n"
      "  host: nested\n"
      "  port: 0\n"
      "log: 5\n"
      "a.b:\n"
      "  c: ~\n"
      "a:\n"
      "  b:\n"
      "    c: deep\n");
  // A lookup joins as many parts of the key as it can and then tries shorter joins. For a.b.c, the
  // entry "a.b" is tried first, and its c is null; the walk then goes through a and b and finds
  // deep. For forward.host the flat entry is met first and hides the nested one. agent is set, as
  // it holds a mapping, but has no text.
  const struct {
    std::string key;
    bool set;
    std::string text;
  } cases[] = {
      {"proxy.port", true, "8080"},
      {"PROXY.Port", true, "8080"},
      {"proxy.listen", true, "0.0.0.0"},
      {"proxy.expose.enabled", true, "false"},
      {"proxy.expose.debug", true, "true"},
      {"proxy.passthrough_when_unavailable", true, ""},  // empty text counts as set
      {"forward.port", true, "0"},                       // so does 0
      {"forward.host", true, "flat"},                    // the longest join is tried first
      {"a.b.c", true, "deep"},  // a longer join that yields null falls back to a shorter one
      {"agent.connect", false, ""},
      {"agent", true, ""},
      {"log", true, "5"},
      {"log.file", false, ""},  // the walk meets a number before the last part
      {"log.file.path", false, ""},
      {"missing", false, ""},
      {"proxy.port.x", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry.IsSet(c.key), c.set) << c.key;
    EXPECT_EQ(registry.GetString(c.key), c.text) << c.key;
  }
  EXPECT_EQ(registry.GetInt("proxy.port"), 8080);
  EXPECT_FALSE(registry.GetBool("proxy.expose.enabled"));
  EXPECT_TRUE(registry.GetBool("proxy.expose.debug"));
}

// The stored layer answers before the file, with keys folded when stored and when asked.
TEST(ConfigLookup, StoredLayerComesFirst) {
  Registry registry = RegistryFrom("proxy:\n  port: 8080\n  listen: 0.0.0.0\n");
  registry.Store("Proxy.PORT", Value("9090"));
  registry.Store("agent.pool_max_connections", Value(30));
  EXPECT_EQ(registry.GetString("proxy.port"), "9090");
  EXPECT_EQ(registry.GetString("proxy.listen"), "0.0.0.0");
  EXPECT_EQ(registry.GetInt("AGENT.pool_max_connections"), 30);
  // A null stored value is no answer: the file's value shows through.
  registry.Store("proxy.listen", Value());
  EXPECT_EQ(registry.GetString("proxy.listen"), "0.0.0.0");
}

// A view's relative key answers what the full key answers, whichever layer and form holds it.
TEST(ConfigLookup, ViewsAnswerAsTheFullKeys) {
  Registry registry = RegistryFrom(
      "log.file.path: /var/log/p.log\n"
      "log:\n"
      "  syslog: true\n"
      "  other:\n"
      "    Count: \"0x10\"\n");
  registry.Store("log.file.level", Value("warning"));

  // There is no mapping log.file in this document: path comes from a flat key and level from the
  // stored layer. A view tied to one section of the file would find neither, so its answers have
  // to match those for the whole keys.
  View file = registry.Sub("LOG.File");
  EXPECT_TRUE(file.IsSet("path"));
  EXPECT_EQ(file.GetString("path"), "/var/log/p.log");
  EXPECT_EQ(file.GetString("LEVEL"), "warning");
  EXPECT_FALSE(file.IsSet("missing"));

  View other = registry.Sub("log.other");
  EXPECT_EQ(other.GetInt("count"), 16);
  // "0x10" converts to the integer 16, but as a boolean it is a text that is none of the true
  // forms, so it is false.
  EXPECT_FALSE(other.GetBool("count"));

  View syslog = registry.Sub("log.syslog");  // holds no mapping
  for (const char* key : {"network", "address", "level", "tag"}) EXPECT_FALSE(syslog.IsSet(key));
}

// ---------------------------------------------------------------------------------------------
// Loading

constexpr const char* kSyslogError =
    "The log.syslog configuration directive requires correct \"network\", \"address\" and "
    "\"level\" subkeys to be set.";

// A temporary root with "etc" and "home/.tarnwell" in it, HOME pointing at "home", and load
// options that search the two; restores HOME and removes everything afterwards.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    root_ = pattern;
    etc_ = root_ + "/etc";
    home_ = root_ + "/home";
    homeDir_ = home_ + "/.tarnwell";
    std::filesystem::create_directories(etc_);
    std::filesystem::create_directories(homeDir_);
    // Taken before HOME is replaced; it stays empty when there was none, which tells TearDown to
    // unset the variable rather than set it to an empty text.
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    ::setenv("HOME", home_.c_str(), 1);
    // The closing slash and the $HOME are left for the load to resolve; NotFoundLine holds the
    // cleaned forms, so a test that compares with it checks that as well.
    options_.directories = {etc_ + "/", "$HOME/.tarnwell"};
    options_.stdoutCapture = &stdout_;
    options_.hostName = "test-host";
  }

  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    // The owner's rights on the root are put back before the removal. Errors go to ec, so a
    // cleanup that fails does not throw out of TearDown.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }

  LoadResult Load() { return loadConfig(options_); }
  // The text of a load that failed; nullopt when it loaded.
  static std::optional<std::string> ErrorOf(const LoadResult& result) {
    if (result) return std::nullopt;
    return result.error().text;
  }

  std::string NotFoundLine() const {
    return "cannot read config file: Config File \"proxy\" Not Found in \"[" + etc_ + " " +
           homeDir_ + "]\"\n";
  }

  std::string root_, etc_, home_, homeDir_;
  std::optional<std::string> savedHome_;
  std::string stdout_;
  LoadOptions options_;
};

// Without a file: one not-found line, and every default stored with its kind.
TEST_F(ConfigLoad, NoFileGivesOneLineAndAllDefaults) {
  LoadResult result = Load();
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result && result->registry);
  EXPECT_EQ(stdout_, NotFoundLine());

  const Registry& r = *result->registry;
  const struct {
    std::string key;
    std::string expected;
  } defaults[] = {
      {"agent.connect", "text:/var/run/tarnwell.sock"},
      {"agent.pool_initial_connections", "int:2"},
      {"agent.pool_max_connections", "int:30"},
      {"agent.error_log_interval", "int:60"},
      {"forward.host", "text:127.0.0.1"},
      {"forward.port", "text:80"},
      {"proxy.listen", "text:127.0.0.1"},
      {"proxy.port", "text:10302"},
      {"proxy.expose.enabled", "bool:true"},
      {"proxy.expose.debug", "bool:false"},
      {"proxy.passthrough_when_unavailable", "bool:true"},
      {"log.file.level", "text:warning"},
      {"metrics.listen", "text:"},
      {"instance_name", "text:test-host"},
  };
  for (const auto& d : defaults) {
    // Find gives the stored Value and not a converted one, so the kinds are checked: the ports are
    // texts, the pool sizes integers and the expose switches booleans.
    const Value* value = r.Find(d.key);
    ASSERT_NE(value, nullptr) << d.key;
    EXPECT_EQ(Describe(*value), d.expected) << d.key;
  }
  for (const char* unset : {"proxy.expose.name", "log.file.path", "log.syslog"}) {
    EXPECT_FALSE(r.IsSet(unset)) << unset;
  }
}

// Directories are cleaned, made absolute, and "$HOME" is replaced (by nothing when unset).
TEST_F(ConfigLoad, DirectoriesAreNormalised) {
  std::filesystem::create_directories(root_ + "/work");
  // The working directory belongs to the whole process, so it is put back before anything is
  // compared.
  std::string savedCwd = std::filesystem::current_path();
  std::filesystem::current_path(root_ + "/work");
  // The paths are cleaned as text, as sub, rel and up do not exist. From root_/work, rel//dir/
  // becomes root_/work/rel/dir and ../up becomes root_/up; sub/./.. cancels out and leaves etc_.
  options_.directories = {etc_ + "//sub/./../", "rel//dir/", "../up", "$HOME/.tarnwell/"};
  Load();
  std::filesystem::current_path(savedCwd);
  EXPECT_EQ(stdout_, "cannot read config file: Config File \"proxy\" Not Found in \"[" + etc_ +
                         " " + root_ + "/work/rel/dir " + root_ + "/up " + homeDir_ + "]\"\n");

  for (bool unset : {true, false}) {
    stdout_.clear();
    if (unset) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", "", 1);
    }
    options_.directories = {"$HOME/.tarnwell"};
    LoadResult result = Load();
    EXPECT_TRUE(result);
    EXPECT_EQ(stdout_,
              "cannot read config file: Config File \"proxy\" Not Found in "
              "\"[/.tarnwell]\"\n");
  }
}

// The real search list names /etc/tarnwell and the home directory.
TEST_F(ConfigLoad, DefaultDirectories) {
  // A real file there would be loaded and no not-found line printed.
  if (std::filesystem::exists("/etc/tarnwell")) GTEST_SKIP() << "/etc/tarnwell exists here";
  LoadOptions options;
  options.stdoutCapture = &stdout_;
  options.hostName = "h";
  const LoadResult result = loadConfig(options);
  ASSERT_TRUE(result && result->registry);
  EXPECT_EQ(stdout_,
            "cannot read config file: Config File \"proxy\" Not Found in \"[/etc/tarnwell " +
                homeDir_ + "]\"\n");
}

// Within one directory the extensions are tried in a fixed order; each file is read as YAML.
TEST_F(ConfigLoad, ExtensionOrderWithinADirectory) {
  const std::vector<std::string> extensions = {"json",       "toml",  "yaml", "yml",
                                               "properties", "props", "prop", "hcl"};
  for (size_t first = 0; first < extensions.size(); ++first) {
    std::filesystem::remove_all(etc_);
    std::filesystem::create_directories(etc_);
    // Round by round the first extension is left out: with first at 2, yaml to hcl are written
    // with ports 9002 to 9007, and 9002 must be read. A pair in the wrong order would let a later
    // port win.
    for (size_t i = first; i < extensions.size(); ++i) {
      Write(etc_ + "/proxy." + extensions[i], "proxy:\n  port: " + std::to_string(9000 + i) + "\n");
    }
    stdout_.clear();
    LoadResult result = Load();
    ASSERT_TRUE(result && result->registry);
    EXPECT_EQ(stdout_, "");
    EXPECT_EQ(result->registry->GetString("proxy.port"), std::to_string(9000 + first))
        << "expected proxy." << extensions[first] << " to win";
  }
}

// JSON text in proxy.json is read (as YAML) before proxy.yaml.
TEST_F(ConfigLoad, JsonBeatsYamlInOneDirectory) {
  Write(etc_ + "/proxy.json", "{\"proxy\": {\"port\": 1111}, \"Forward\": {\"Host\": \"b\"}}");
  Write(etc_ + "/proxy.yaml", "proxy:\n  port: 2222\n");
  LoadResult result = Load();
  ASSERT_TRUE(result && result->registry);
  EXPECT_EQ(result->registry->GetString("proxy.port"), "1111");
  EXPECT_EQ(result->registry->GetString("forward.host"), "b");
  EXPECT_EQ(stdout_, "");
}

// Every candidate of the first directory comes before the second directory.
TEST_F(ConfigLoad, FirstDirectoryBeatsSecond) {
  // The pair is the hardest one: hcl is the last extension tried and json the first, so the
  // directory has to outrank the extension.
  Write(etc_ + "/proxy.hcl", "proxy:\n  port: 1111\n");
  Write(homeDir_ + "/proxy.json", "proxy:\n  port: 2222\n");
  LoadResult result = Load();
  ASSERT_TRUE(result && result->registry);
  EXPECT_EQ(result->registry->GetString("proxy.port"), "1111");

  std::filesystem::remove(etc_ + "/proxy.hcl");
  result = Load();
  ASSERT_TRUE(result && result->registry);
  EXPECT_EQ(result->registry->GetString("proxy.port"), "2222");
}

// A file that does not parse contributes nothing, and the next candidate is not tried.
TEST_F(ConfigLoad, ParseFailureGivesAllDefaults) {
  Write(etc_ + "/proxy.props", "agent:\n  connect: /tmp/a.sock\n    port: 1\n");
  // A good file in the next directory, which must stay unread: the port expected below is the
  // default 10302 and not 2222.
  Write(homeDir_ + "/proxy.yaml", "proxy:\n  port: 2222\n");
  LoadResult result = Load();
  ASSERT_TRUE(result && result->registry);
  EXPECT_THAT(stdout_, StartsWith("cannot read config file: While parsing config: yaml: line 3: "));
  // The first newline is also the last character, so the message fills one line.
  EXPECT_EQ(stdout_.find('\n'), stdout_.size() - 1) << stdout_;
  EXPECT_EQ(result->registry->GetString("agent.connect"), "/var/run/tarnwell.sock");
  EXPECT_EQ(result->registry->GetString("proxy.port"), "10302");
}

TEST_F(ConfigLoad, TopLevelNotAMappingGivesAllDefaults) {
  Write(etc_ + "/proxy.yml", "- proxy\n- port\n");
  LoadResult result = Load();
  ASSERT_TRUE(result && result->registry);
  EXPECT_THAT(stdout_, StartsWith("cannot read config file: While parsing config: yaml: "
                                  "unmarshal errors:\n  line 1: "));
  EXPECT_THAT(stdout_, testing::EndsWith("\n"));
  EXPECT_EQ(result->registry->GetString("proxy.port"), "10302");
}

// An empty file or one with only comments is an empty mapping: no line, all defaults.
TEST_F(ConfigLoad, EmptyFileIsAnEmptyMapping) {
  for (const char* text : {"", "# proxy:\n#   port: 1\n"}) {
    Write(etc_ + "/proxy.yaml", text);
    stdout_.clear();
    LoadResult result = Load();
    ASSERT_TRUE(result && result->registry);
    EXPECT_EQ(stdout_, "");
    EXPECT_EQ(result->registry->GetString("proxy.port"), "10302");
  }
}

// A directory in place of the file exists but cannot be read; the search does not go on.
TEST_F(ConfigLoad, DirectoryInPlaceOfTheFile) {
  std::filesystem::create_directories(etc_ + "/proxy.yaml");
  Write(homeDir_ + "/proxy.yaml", "proxy:\n  port: 2222\n");
  LoadResult result = Load();
  ASSERT_TRUE(result && result->registry);
  // The text says read and not open: a directory opens for reading, and the read is what fails.
  EXPECT_EQ(stdout_, "cannot read config file: read " + etc_ + "/proxy.yaml: is a directory\n");
  EXPECT_EQ(result->registry->GetString("proxy.port"), "10302");
}

// Any kind of entry counts as existing: a socket is found, and opening it fails.
TEST_F(ConfigLoad, SocketInPlaceOfTheFile) {
  std::string path = etc_ + "/proxy.yml";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, and the copy below takes the closing zero along, hence size()
  // + 1 and the strict comparison.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind makes the entry in the file system. open on a socket fails with ENXIO, which is the cause
  // in the expected text. close leaves the entry in place, and TearDown removes it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  LoadResult result = Load();
  ::close(fd);
  ASSERT_TRUE(result && result->registry);
  EXPECT_EQ(stdout_, "cannot read config file: open " + path + ": no such device or address\n");
}

// Restores the effective user id on every way out.
struct EffectiveUser {
  // saved is set before the body changes the id. Just the effective id changes, so a process whose
  // real user is the superuser can take its id back.
  explicit EffectiveUser(uid_t uid) : saved(::geteuid()) { ok = ::seteuid(uid) == 0; }
  ~EffectiveUser() {
    if (ok) (void)::seteuid(saved);
  }
  uid_t saved;
  bool ok = false;
};

// A file without read permission: the open error names the path and the cause.
TEST_F(ConfigLoad, FileWithoutPermission) {
  std::string path = etc_ + "/proxy.yaml";
  Write(path, "proxy:\n  port: 1\n");
  ::chmod(path.c_str(), 0);
  // The superuser reads anything: check as an unprivileged user, who may search the directories.
  for (const std::string& dir : {root_, etc_}) ::chmod(dir.c_str(), 0755);
  std::optional<EffectiveUser> user;
  if (::geteuid() == 0) {
    user.emplace(65534);
    ASSERT_TRUE(user->ok) << "cannot drop privileges";
  }
  LoadResult result = Load();
  // Taken back before the next ASSERT can end the test and before TearDown, which has to remove
  // files the other user may not.
  user.reset();
  ASSERT_TRUE(result && result->registry);
  EXPECT_EQ(stdout_, "cannot read config file: open " + path + ": permission denied\n");
  EXPECT_EQ(result->registry->GetString("proxy.port"), "10302");
}

// Values of the file win over the defaults and are read with the conversions.
TEST_F(ConfigLoad, FileValuesWinOverDefaults) {
  Write(etc_ + "/proxy.yaml",
        "Proxy:\n"
        "  Port: 8080\n"
        "  listen:\n"
        "  expose:\n"
        "    enabled: \"yes\"\n"
        "    debug: 1\n"
        "  passthrough_when_unavailable: off\n"
        "forward:\n"
        "  port: \"\"\n"
        "agent:\n"
        "  pool_max_connections: \"0x10\"\n"
        "  error_log_interval: 2.9\n"
        "instance_name: from-file\n"
        "not_a_key: ignored\n");
  options_.hostNameError = "must not be asked";
  LoadResult result = Load();
  ASSERT_TRUE(result) << result.error().text;
  const Registry& r = *result->registry;
  EXPECT_EQ(stdout_, "");
  EXPECT_EQ(r.GetString("proxy.port"), "8080");
  EXPECT_EQ(r.GetString("proxy.listen"), "127.0.0.1");  // present without a value: unset
  // The quotes make "yes" a text, and no true form; debug: 1 is an integer and so true, and off
  // without quotes is a boolean.
  EXPECT_FALSE(r.GetBool("proxy.expose.enabled"));
  EXPECT_TRUE(r.GetBool("proxy.expose.debug"));
  EXPECT_FALSE(r.GetBool("proxy.passthrough_when_unavailable"));
  // An empty text is a value: it counts as set and keeps the default 80 away.
  EXPECT_TRUE(r.IsSet("forward.port"));
  EXPECT_EQ(r.GetString("forward.port"), "");
  EXPECT_EQ(r.GetInt("agent.pool_max_connections"), 16);
  EXPECT_EQ(r.GetInt("agent.error_log_interval"), 2);
  EXPECT_EQ(r.GetInt("agent.pool_initial_connections"), 2);
  EXPECT_EQ(r.GetString("instance_name"), "from-file");
}

// A section that holds a number hides the file's keys beneath it, so their defaults apply.
TEST_F(ConfigLoad, NonMappingSectionGetsDefaults) {
  // Neither a number nor a list can hold keys, yet the defaults are still found beneath: they
  // answer for whole keys and need no section in the file.
  Write(etc_ + "/proxy.yaml", "proxy: 5\nlog: [1, 2]\n");
  LoadResult result = Load();
  ASSERT_TRUE(result && result->registry);
  EXPECT_EQ(result->registry->GetString("proxy.port"), "10302");
  EXPECT_TRUE(result->registry->GetBool("proxy.expose.enabled"));
  EXPECT_EQ(result->registry->Sub("log.file").GetString("level"), "warning");
}

// The view of log.file shows the file's path and the default level together.
TEST_F(ConfigLoad, LogFileViewMixesFileAndDefault) {
  Write(homeDir_ + "/proxy.yaml", "log:\n  file:\n    path: /var/log/tarnwell.log\n");
  LoadResult result = Load();
  ASSERT_TRUE(result && result->registry);
  View view = result->registry->Sub("log.file");
  EXPECT_TRUE(view.IsSet("path"));
  EXPECT_EQ(view.GetString("path"), "/var/log/tarnwell.log");
  EXPECT_EQ(view.GetString("level"), "warning");
}

TEST_F(ConfigLoad, SyslogNeedsNetworkAddressAndLevel) {
  // The check asks for presence, not for sense. Empty texts and nonsense pass, a null network is
  // missing, and syslog without a value counts as not configured, so nothing is required. true and
  // a text are there but hold no subkeys, so they fail.
  const struct {
    std::string name;
    std::string text;
    bool fails;
  } cases[] = {
      {"empty mapping", "log:\n  syslog: {}\n", true},
      {"true", "log:\n  syslog: true\n", true},
      {"text", "log:\n  syslog: local\n", true},
      {"no level", "log:\n  syslog:\n    network: udp\n    address: h:514\n", true},
      {"null network", "log:\n  syslog:\n    network: ~\n    address: h:514\n    level: info\n",
       true},
      {"no value", "log:\n  syslog:\n", false},
      {"empty texts", "log:\n  syslog:\n    network: ''\n    address: ''\n    level: ''\n", false},
      {"flat keys, no tag", "log.syslog:\n  network: unix\n  address: /dev/log\n  level: info\n",
       false},
      {"wrong values are not checked here",
       "log:\n  syslog:\n    network: 1\n    address: [x]\n    level: nonsense\n", false},
  };
  for (const auto& c : cases) {
    Write(etc_ + "/proxy.yaml", c.text);
    LoadResult result = Load();
    if (c.fails) {
      EXPECT_EQ(ErrorOf(result), kSyslogError) << c.name;
    } else {
      EXPECT_EQ(ErrorOf(result), std::nullopt) << c.name;
      EXPECT_TRUE(result && result->registry) << c.name;
    }
  }
  EXPECT_EQ(stdout_, "");
}

TEST_F(ConfigLoad, HostNameFailureStopsLoading) {
  // With no host name, the given error stands in for a failed query, and there is no file here
  // whose instance_name could make up for it.
  options_.hostName.reset();
  options_.hostNameError = "no such host";
  LoadResult result = Load();
  EXPECT_EQ(ErrorOf(result), "could not infer \"instance_name\": no such host");
}

TEST_F(ConfigLoad, InstanceNameIsTheMachinesHostName) {
  options_.hostName.reset();
  char host[256] = {};
  // gethostname need not end a cut name with a zero. The array is zeroed and one byte held back,
  // so the text ends in any case.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  LoadResult result = Load();
  ASSERT_TRUE(result && result->registry);
  EXPECT_EQ(result->registry->GetString("instance_name"), host);
}

}  // namespace
}  // namespace tarnwell::config

namespace tarnwell::config {
namespace {

// Aliases of aliases multiply: a few hundred bytes must not expand into billions of values.
TEST(ConfigParseLimits, AliasExpansionIsBounded) {
  // Each further list names the one before ten times, so a0 holds 10 values, a1 100, and a8 a
  // billion, from nine lines of text.
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) doc += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    doc += "]\n";
  }
  const ParseResult r = ParseYaml(doc);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("aliases expand the document beyond"), std::string::npos)
      << r.error().text;
  // Ordinary aliases still work.
  const ParseResult ok = ParseYaml("base: &b {port: 8080}\nproxy: *b\n");
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace tarnwell::config
