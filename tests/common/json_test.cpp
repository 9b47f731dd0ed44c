#include <gtest/gtest.h>

#include "common/json.h"

namespace halvo {
namespace {

TEST(Json, ParsesExactlyOneValue) {
  EXPECT_TRUE(parseOneValue(" [] \n"));
  EXPECT_TRUE(parseOneValue("null"));
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"", "  ", "{}{}", "{} x", "{\"a\":1,}", "// c\n{}",
                                               std::string_view("{}\0garbage", 10), "\"\xff\""}) {
    EXPECT_FALSE(parseOneValue(bad)) << bad;
  }
}

TEST(Json, ObjectParsingTakesNullAsEmptyAndRejectsOtherTypes) {
  EXPECT_EQ(parseOneObject("null"), json::object());
  EXPECT_EQ(parseOneObject(" {\"a\":1} ")->at("a"), 1);
  EXPECT_FALSE(parseOneObject("[1]"));
  EXPECT_FALSE(parseOneObject("\"x\""));
}

TEST(Json, WritesSortedKeysEscapedMarkupAndReplacesInvalidUtf8) {
  json v = {{"b", "<a&b>"}, {"a", {{"z", 1}, {"y", 2.5}}}, {"c", std::string("x\xff")}};
  EXPECT_EQ(dumpCompact(v), R"({"a":{"y":2.5,"z":1},"b":"\u003ca\u0026b\u003e","c":"x)"
                            "\xEF\xBF\xBD"
                            R"("})");
  EXPECT_EQ(dumpIndented(json{{"k", "v"}}), "{\n  \"k\": \"v\"\n}");
}

TEST(Json, AsStringOnlyTakesStrings) {
  json v = {{"s", " x "}, {"n", 1}, {"b", true}, {"z", nullptr}, {"l", json::array()}};
  EXPECT_EQ(asString(v, "s"), " x ");
  for (auto key : {"n", "b", "z", "l", "absent"}) EXPECT_EQ(asString(v, key), "") << key;
  EXPECT_EQ(asString(json::array(), "s"), "");
}

}  // namespace
}  // namespace halvo
