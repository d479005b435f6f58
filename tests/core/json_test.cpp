#include <gtest/gtest.h>

#include <limits>
#include <pthread.h>

#include <functional>

#include "core/json.h"

using core::JSON;
using core::OrderedJSON;

TEST(JSON, DumpIsCompactSortedAndEscapesMarkup) {
  JSON v = JSON::parse(R"({"b": [1, 2.5, true, null], "a": "<b>&</b>", "Z": {"y": 1, "x": "\n\u2028"}})");
  EXPECT_EQ(core::Dump(v), R"({"Z":{"x":"\n\u2028","y":1},"a":"\u003cb\u003e\u0026\u003c/b\u003e","b":[1,2.5,true,null]})");
}

TEST(JSON, RecordsKeepDeclaredOrder) {
  OrderedJSON rec = OrderedJSON::object();
  rec["role"] = "user";
  rec["content"] = "";
  rec["args"] = OrderedJSON(JSON{{"z", 1}, {"a", 2}});
  EXPECT_EQ(core::Dump(rec), R"({"role":"user","content":"","args":{"a":2,"z":1}})");
}

TEST(JSON, NumbersInShortestForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {{1.0, "1"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"}, {1e-7, "1e-7"},
               {123.456, "123.456"}, {-2.0, "-2"}};
  for (const auto& c : cases) EXPECT_EQ(core::Dump(JSON(c.in)), c.want) << c.in;
}

TEST(JSON, InvalidUTF8BecomesReplacementCharacter) {
  EXPECT_EQ(core::Dump(JSON(std::string("a\xff" "b"))), "\"a\\ufffdb\"");
}

TEST(JSON, EscapedLoneSurrogatesReadAsTheReplacementCharacter) {
  struct Case {
    const char* in;
    const char* content;
  } cases[] = {
      {R"({"c":"cut \ud83d"})", "cut \xef\xbf\xbd"},
      {R"({"c":"\udc00x"})", "\xef\xbf\xbdx"},
      {R"({"c":"\ud83d\ud83d\ude00"})", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"({"c":"\ud83d\ude00 whole"})", "\xf0\x9f\x98\x80 whole"},
      {R"({"c":"\\ud800"})", "\\ud800"},  // an escaped backslash, then plain text
  };
  for (const auto& c : cases) {
    auto v = core::ParseFirst(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    EXPECT_EQ((*v)["c"], c.content) << c.in;
  }
  EXPECT_FALSE(core::ParseFirst(R"({"c":"\u12"})")) << "a short escape stays an error";
}

TEST(JSON, IntegersOutsideTheirRangeAreRefusedNotWrapped) {
  for (const char* text : {R"({"n":1e300})", R"({"n":-1e19})", R"({"n":18446744073709551615})", R"({"n":9223372036854775808})",
                           R"({"n":1.5})"}) {
    int64_t n = 7;
    EXPECT_FALSE(core::json::Read(*core::ParseFirst(text), "n", n)) << text;
    EXPECT_EQ(n, 7) << text;
  }
  int64_t n = 0;
  ASSERT_TRUE(core::json::Read(*core::ParseFirst(R"({"n":9223372036854775807})"), "n", n));
  EXPECT_EQ(n, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(core::json::Read(*core::ParseFirst(R"({"n":-2e3})"), "n", n));
  EXPECT_EQ(n, -2000);
  int small = 3;
  EXPECT_FALSE(core::json::Read(*core::ParseFirst(R"({"n":4294967296})"), "n", small));
  EXPECT_EQ(small, 3);
}

TEST(JSON, ParseReadsOnlyTheFirstValue) {
  auto v = core::ParseFirst(R"({"a":1} {"b":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(core::Dump(*v), R"({"a":1})");
  EXPECT_FALSE(core::ParseFirst("{\"a\":"));
  auto empty = core::ParseFirst("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "unexpected end of JSON input");
}

TEST(JSON, LenientReadMatchesKeysRegardlessOfCaseAndReportsWrongTypes) {
  JSON obj = JSON::parse(R"({"Name": "x", "system_PROMPT": "p", "name2": 3, "tools": ["a", 1], "unknown": true})");
  std::string name, prompt;
  ASSERT_TRUE(core::json::Read(obj, "name", name));
  ASSERT_TRUE(core::json::Read(obj, "system_prompt", prompt));
  EXPECT_EQ(name, "x");
  EXPECT_EQ(prompt, "p");

  std::string wrong;
  auto r = core::json::Read(obj, "name2", wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(json: cannot read number into field "name2" of type string)");

  std::vector<std::string> tools;
  EXPECT_FALSE(core::json::Read(obj, "tools", tools));

  std::string missing = "kept";
  ASSERT_TRUE(core::json::Read(obj, "absent", missing));
  EXPECT_EQ(missing, "kept");

  // An exact match wins over a case-insensitive one.
  JSON both = JSON::parse(R"({"MODEL": "upper", "model": "exact"})");
  std::string model;
  ASSERT_TRUE(core::json::Read(both, "model", model));
  EXPECT_EQ(model, "exact");
}

namespace {

std::string nested(size_t depth, std::string_view open = "[", std::string_view inner = "1", std::string_view close = "]") {
  std::string s;
  for (size_t i = 0; i < depth; i++) s += open;
  s += inner;
  for (size_t i = 0; i < depth; i++) s += close;
  return s;
}

// The parts joined (GCC 12 warns wrongly about long chains of string "+").
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// Runs fn on a thread with a small stack, so that recursion as deep as a value crashes
// here whatever the stack size of the test's own thread.
void onSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 << 10);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

TEST(JSON, ReadingRefusesNestingDeeperThanTheLimit) {
  const size_t limit = core::kMaxJSONDepth;
  std::string deepArgs = nested(limit + 1, "{\"a\":", "1", "}");
  struct Case {
    std::string name;
    std::string text;
    bool tooDeep;
  } cases[] = {
      {"atTheLimit", nested(limit), false},
      {"objectsAtTheLimit", nested(limit, "{\"k\":", "null", "}"), false},
      {"oneTooMany", nested(limit + 1), true},
      {"mixedOneTooMany", nested(limit / 2 + 1, "[{\"k\":", "1", "}]"), true},
      {"requestBody", R"({"agent_id":"x","model":)" + nested(150000) + "}", true},
      {"withSpaceAndByteOrderMark", "\xEF\xBB\xBF \n" + nested(limit + 1), true},
      {"bracketsInAString", cat({"[\"", std::string(5000, '['), "\"]"}), false},
      {"escapedQuoteKeepsTheString", cat({"[\"\\\"", std::string(5000, '{'), "\"]"}), false},
      {"siblingsDoNotAddUp", cat({"[", nested(limit - 1), ",", nested(limit - 1), "]"}), false},
  };
  for (const auto& c : cases) {
    for (bool whole : {false, true}) {
      auto v = whole ? core::ParseWhole(c.text) : core::ParseFirst(c.text);
      std::string what = c.name + (whole ? " (whole)" : " (first)");
      if (c.tooDeep) {
        ASSERT_FALSE(v) << what;
        EXPECT_TRUE(v.error().Is(core::JSONTooDeep())) << what;
        EXPECT_EQ("invalid JSON: " + v.error().Text(), "invalid JSON: nesting deeper than 256 levels") << what;
      } else {
        ASSERT_TRUE(v) << what << ": " << v.error().Text();
      }
    }
  }
}

// Only the first value counts: what follows it is never read, however it nests.
TEST(JSON, ParseFirstIgnoresDepthAfterTheFirstValue) {
  for (std::string text : {R"({"a":1} )" + nested(100000), "7 " + nested(100000), "\"s\"" + nested(100000)}) {
    auto v = core::ParseFirst(text);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_FALSE(v->is_array());
    EXPECT_FALSE(core::ParseWhole(text));
  }
}

TEST(JSON, ParseWholeWantsExactlyOneValue) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{" {\"a\":[1]}\n", true}, {"{\"a\":1} {}", false}, {"{broken", false}, {"", false}, {"null", true}};
  for (const auto& c : cases) EXPECT_EQ(core::ParseWhole(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(core::ParseWhole("  ").error().Text(), "unexpected end of JSON input");
}

// A value built in code may nest deeper than reading allows; writing it must not recurse.
TEST(JSON, DumpWritesAValueOfAnyDepth) {
  const size_t depth = 50000;  // twice as many levels: far past what a 256 KiB stack holds
  JSON v = JSON::array();
  JSON* innermost = &v;
  for (size_t i = 1; i < depth; i++) {
    innermost->push_back(JSON::object());
    innermost = &(*innermost)[0];
    (*innermost)["k"] = JSON::array();
    innermost = &(*innermost)["k"];
  }
  innermost->push_back(1);
  std::string out;
  onSmallStack([&] { out = core::Dump(v); });
  EXPECT_EQ(out, cat({"[", nested(depth - 1, "{\"k\":[", "1", "]}"), "]"}));

  OrderedJSON ordered = OrderedJSON::array();
  OrderedJSON* last = &ordered;
  for (size_t i = 1; i < depth; i++) {
    last->push_back(OrderedJSON::array());
    last = &(*last)[0];
  }
  onSmallStack([&] { out = core::Dump(ordered); });
  EXPECT_EQ(out, nested(depth - 1, "[", "[]", "]"));
}

TEST(JSON, DumpWritesSiblingsAndEmptyContainers) {
  JSON v = JSON::parse(R"({"a":[],"b":{},"c":[{},[[]],{"d":[1,{"e":null}]}],"f":"x"})");
  EXPECT_EQ(core::Dump(v), R"({"a":[],"b":{},"c":[{},[[]],{"d":[1,{"e":null}]}],"f":"x"})");
  EXPECT_EQ(core::Dump(JSON::array()), "[]");
  EXPECT_EQ(core::Dump(JSON()), "null");
}
