/*
 * Covers reading fields from parsed JSON into variables that already hold defaults, and writing
 * JSON with indentation. Reading is forgiving about absent fields, nulls and the case of keys, but
 * not about a wrong type. The writer is compared byte for byte, including key order and escaping.
 */
#include <gtest/gtest.h>

#include "base/json.h"

using namespace velkaris::base;

TEST(Json, LenientRead) {
  auto j = json::Parse(R"({"Device_Name":"pc","listen_port":7,"extra":{"x":1},"flag":null,"list":["a","b"]})");
  ASSERT_TRUE(j);
  std::string name = "default";
  int64_t port = 42000;
  bool flag = true;
  // The value in missing shows that an absent key counts as success and leaves the default in
  // place.
  std::vector<std::string> list, missing = {"keep"};
  // The document spells this key Device_Name, so the match has to ignore case.
  EXPECT_TRUE(json::Read(*j, "device_name", name));
  EXPECT_TRUE(json::Read(*j, "listen_port", port));
  EXPECT_TRUE(json::Read(*j, "flag", flag));
  EXPECT_TRUE(json::Read(*j, "list", list));
  EXPECT_TRUE(json::Read(*j, "absent", missing));
  EXPECT_EQ(name, "pc");
  EXPECT_EQ(port, 7);
  EXPECT_TRUE(flag);  // null leaves the value
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(missing, (std::vector<std::string>{"keep"}));
  EXPECT_FALSE(json::Read(*j, "device_name", port));  // wrong type
}

TEST(Json, ExactSpellingWinsOverFolded) {
  // Both keys match when case is ignored. The exact one comes second in the text, so taking the
  // first match would give "upper".
  auto j = json::Parse(R"({"ID":"upper","id":"lower"})");
  ASSERT_TRUE(j);
  std::string id;
  ASSERT_TRUE(json::Read(*j, "id", id));
  EXPECT_EQ(id, "lower");
  EXPECT_FALSE(json::Parse("{bad"));
}

TEST(Json, DumpIndentedLayout) {
  struct Case {
    const char* name;
    json::OrderedJson value;
    std::string want;
  };
  const Case cases[] = {
      {"scalar", json::OrderedJson(7), "7"},
      {"empty containers stay on one line", json::OrderedJson::parse(R"({"o":{},"l":[]})"),
       "{\n  \"o\": {},\n  \"l\": []\n}"},
      {"nested, in insertion order", json::OrderedJson::parse(R"({"z":[1,{"b":true,"a":null}],"a":"x"})"),
       "{\n  \"z\": [\n    1,\n    {\n      \"b\": true,\n      \"a\": null\n    }\n  ],\n  \"a\": \"x\"\n}"},
      {"keys and values in the canonical escaping", json::OrderedJson{{"a<b", "Tom & Jerry\b\u2028"}},
       "{\n  \"a\\u003cb\": \"Tom \\u0026 Jerry\\b\\u2028\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::DumpIndented(c.value, 2), c.want);
  }
}
