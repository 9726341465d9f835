#include "qel/core/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel {
namespace {

using nlohmann::json;

// "a" is unique at the top; "b" is unique inside the object under "inner" and inside each
// element of the array under "list".
bool unique_member(std::span<const JsonPathStep> path, std::string_view key) {
  if (path.empty()) return key == "a";
  if (path.size() == 1 && !path[0].is_index && path[0].key == "inner") return key == "b";
  if (path.size() == 2 && path[0].key == "list" && path[1].is_index) return key == "b";
  return false;
}

TEST(StrictJson, DuplicatesOfUniqueMembersAreRefusedWhereTheyAreUnique) {
  const StrictJsonOptions options{unique_member};
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":1,"x":2,"a":1})", ""},  // not unique: the last one wins, as nlohmann does
      {R"({"inner":{"b":1,"b":2}})", "duplicate field `b`"},
      {R"({"other":{"b":1,"b":2}})", ""},
      {R"({"inner":{"x":{"b":1,"b":2}}})", ""},  // deeper than the record
      {R"({"list":[{"b":1},{"b":2,"b":3}]})", "duplicate field `b`"},
      {R"({"list":[{"b":1},{"b":2}]})", ""},  // once in each element
      {R"([{"a":1,"a":2}])", ""},             // the top is no object here
      {R"({"inner":{"b":1},"a":0,"inner":{"b":2}})", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict_json(c.text, options);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().message(), c.error) << c.text;
    }
  }
}

TEST(StrictJson, BuildsTheSameValueAsNlohmann) {
  const std::string text =
      R"( {"s":"x\u00e9\n","n":-3,"u":18446744073709551615,"f":1.5,"b":true,"z":null,)"
      R"("arr":[1,[2,{"k":"v"}],[]],"o":{}} )"
      "\n";
  auto parsed = parse_strict_json(text, StrictJsonOptions{unique_member});
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, json::parse(text));
}

TEST(StrictJson, RefusesWhatIsNotExactlyOneValue) {
  for (std::string text : {"", "   ", "{} x", "{}{}", "[1,]", "{\"a\":1,}", "// c\n{}", "'a'",
                           "{\"a\" 1}", "\"\xff\""}) {
    auto parsed = parse_strict_json(text, {});
    EXPECT_FALSE(parsed) << text;
    if (!parsed) {
      EXPECT_FALSE(parsed.error().message().empty());
    }
  }
  for (std::string text : {" {}\t\r\n", "1", "\"s\"", "null"}) {
    EXPECT_TRUE(parse_strict_json(text, {})) << text;
  }
}

TEST(StrictJson, BoundsTheNestingDepth) {
  StrictJsonOptions options;
  options.max_depth = 3;
  EXPECT_TRUE(parse_strict_json("[[[1]]]", options));
  auto deep = parse_strict_json("[[[[1]]]]", options);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
  // The default bound stops a hostile nesting long before the stack would.
  auto hostile = parse_strict_json(std::string(100000, '['), {});
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message(), "recursion limit exceeded");
}

TEST(StrictJson, PathNamesSurviveManyNestedLevels) {
  // Each level's name is a path step while its object is open; a deep nesting with short names
  // (stored inside the string object) must still read correctly at the bottom.
  std::vector<std::string> seen_paths;
  StrictJsonOptions options{[&](std::span<const JsonPathStep> path, std::string_view) {
    std::string joined;
    for (const auto& step : path)
      joined += step.is_index ? "#" + std::to_string(step.index) : std::string(step.key);
    seen_paths.push_back(joined);
    return false;
  }};
  std::string text;
  for (int i = 0; i < 40; ++i) text += "{\"k" + std::to_string(i % 10) + "\":";
  text += "[0,{\"z\":1}]";
  for (int i = 0; i < 40; ++i) text += "}";
  ASSERT_TRUE(parse_strict_json(text, options));
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "k" + std::to_string(i % 10);
  expected += "#1";
  ASSERT_FALSE(seen_paths.empty());
  EXPECT_EQ(seen_paths.back(), expected);
}

// Keeps "k" whole at the top, every element of "list" whole, "e" as an empty value of its kind;
// everything else is left out.
JsonKeep keep_known(std::span<const JsonPathStep> path, JsonStart) {
  if (path.empty()) return JsonKeep::whole;
  if (path.size() == 1 && !path[0].is_index) {
    if (path[0].key == "k" || path[0].key == "list") return JsonKeep::whole;
    if (path[0].key == "e") return JsonKeep::empty;
    return JsonKeep::none;
  }
  if (path.size() >= 2 && path[0].key == "list") {
    return path[1].index < 2 ? JsonKeep::whole : JsonKeep::none;
  }
  return JsonKeep::none;
}

TEST(StrictJson, ValuesTurnedAwayAreCheckedButNotBuilt) {
  StrictJsonOptions options;
  options.keep = keep_known;
  options.unique_member = [](std::span<const JsonPathStep>, std::string_view) { return true; };
  struct Case {
    std::string text;
    std::string built;  // empty: refused
  };
  const std::vector<Case> cases = {
      {R"({"k":1,"x":{"deep":[1,2,{"y":3}]},"z":"long"})", R"({"k":1})"},
      {R"({"e":{"a":[1]},"k":"v"})", R"({"e":{},"k":"v"})"},
      {R"({"e":"secret"})", R"({"e":""})"},
      {R"({"e":[1,2]})", R"({"e":[]})"},
      {R"({"e":7})", R"({"e":7})"},
      // Elements past those kept hold their places as null.
      {R"({"list":[1,{"a":1},{"b":2},"s",[3]]})", R"({"list":[1,{"a":1},null,null,null]})"},
      // Duplicates below a value not built are not looked at; the syntax still is.
      {R"({"x":{"d":1,"d":2},"k":0})", R"({"k":0})"},
      {R"({"x":{"d":1,}})", ""},
      {R"({"x":[1 2]})", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict_json(c.text, options);
    if (c.built.empty()) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(parsed->dump(), c.built) << c.text;
    }
  }
  // The value bound counts what is built and the places kept, not what is left out.
  options.max_values = 6;
  EXPECT_TRUE(parse_strict_json(R"({"k":[1,2,3],"x":[1,2,3,4,5,6]})", options));
  auto many = parse_strict_json(R"({"list":[1,2,3,4,5]})", options);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "too many values");
  options.max_values = 0;
  // The depth bound counts the levels that are not built too.
  options.max_depth = 3;
  auto deep = parse_strict_json(R"({"x":[[[1]]]})", options);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
}

TEST(StrictJson, KindNamesNeverHoldTheValue) {
  const std::vector<std::pair<json, std::string_view>> cases = {
      {json(nullptr), "null"},     {json(true), "boolean"},       {json(-5), "integer"},
      {json(5u), "integer"},       {json(2.5), "floating point"}, {json("secret"), "string"},
      {json::array(), "sequence"}, {json::object(), "map"},
  };
  for (const auto& [value, kind] : cases) EXPECT_EQ(json_kind_name(value), kind) << value.dump();
}

}  // namespace
}  // namespace qel
