#include <gtest/gtest.h>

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
