#include <gtest/gtest.h>

#include "common/json.h"

namespace halvo {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(Json, ParsesExactlyOneValue) {
  EXPECT_TRUE(parseOneValue(" [] \n"));
  EXPECT_TRUE(parseOneValue("null"));
  EXPECT_TRUE(isOneValue(" {\"a\":[1,\"\\u00fc\"]} "));
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", "  ", "{}{}", "{} x", "{\"a\":1,}", "// c\n{}", std::string_view("{}\0garbage", 10),
           "\xEF\xBB\xBF{}",  // a byte-order mark is leading garbage like any other
           "\xEF\xBB\xBF null", " \xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(parseOneValue(bad)) << bad;
    EXPECT_FALSE(parseOneObject(bad)) << bad;
    EXPECT_FALSE(isOneValue(bad)) << bad;
  }
}

TEST(Json, ObjectParsingTakesNullAsEmptyAndRejectsOtherTypes) {
  EXPECT_EQ(parseOneObject("null"), json::object());
  EXPECT_EQ(parseOneObject(" {\"a\":1} ")->at("a"), 1);
  EXPECT_FALSE(parseOneObject("[1]"));
  EXPECT_FALSE(parseOneObject("\"x\""));
}

// A controller named in Latin-1, or with a name cut inside a character, must still be read:
// one U+FFFD stands for each maximal subpart of an ill-formed sequence (the Unicode
// recommendation that WHATWG and W3C follow) and for each lone surrogate escape.
TEST(Json, ReadsIllFormedStringContentAsReplacementCharacters) {
  const std::string R = kFFFD;
  const struct {
    std::string content, read;
  } cases[] = {
      {"T\xFCr", "T" + R + "r"},                            // Latin-1 ü
      {"T\xC3", "T" + R},                                   // cut at the end of the string
      {"\xE2\x82!", R + "!"},                               // cut three-byte sequence
      {"\xF0\x9F\x98", R},                                  // cut four-byte sequence
      {"\xC0\xAF", R + R},                                  // overlong form
      {"\xED\xA0\x80", R + R + R},                          // encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},                  // beyond U+10FFFF
      {"\xBF\xFE\xFF", R + R + R},                          // stray trail byte, FE, FF
      {"\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", "ü € 😀"},  // well-formed ones stay
      {"a\\ud800b", "a" + R + "b"},                         // lone high surrogate
      {"\\udc00", R},                                       // lone low surrogate
      {"\\uD800\\u0041", R + "A"},                          // high surrogate before a non-low
      {"\\ud800\\ud83d\\ude00", R + "😀"},                   // lone high before a pair
      {"\\ud83d\\ude00\\ude00", "😀" + R},                   // pair, then a lone low
      {"\\ud800", R},                                       // at the end of the string
      {"\\\\ud800", "\\ud800"},                             // an escaped backslash, no escape
      {"\\\\\\ud800", "\\" + R},                            // escaped backslash, then one
      {"\\\"\\udfff\\\"", "\"" + R + "\""},                 // escaped quotes around one
      {"\\/\\n\\u00fc", "/\nü"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Alone, and beside a second member that needs repair, so both paths see each case.
    for (const auto& doc :
         {"{\"n\":\"" + c.content + "\"}", "{\"n\":\"" + c.content + "\",\"other\":\"\xFC\"}"}) {
      const auto obj = parseOneObject(doc);
      ASSERT_TRUE(obj);
      EXPECT_EQ(obj->at("n"), c.read);
      EXPECT_TRUE(isOneValue(doc));
    }
  }
  const auto keyed = parseOneValue("[{\"T\xFCr\":\"\\udc00\"}, \"\xFF\"]");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed, json::parse("[{\"T" + R + "r\":\"" + R + "\"}, \"" + R + "\"]"));
}

TEST(Json, EveryOtherFaultStaysAFaultNextToIllFormedStrings) {
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "{\"n\":\"\xFC\"} x", "{\"n\":\"\xFC\"}{}", "{\"n\":\"\xFC\",}", "\xFC",
           "{\"n\":\xFC}",  // outside a string
           "[\"\xFC\" // c\n]",
           "{\"n\":\"\xFC\x01\"}",       // raw control character
           "{\"n\":\"\xFC\\x\"}",        // unknown escape
           "{\"n\":\"\\ud800\\ud80\"}",  // short escape after a lone surrogate
           "{\"n\":\"\\ud8g0\"}",
           "{\"n\":\"\xFC\\\"}",  // the closing quote is escaped
           "{\"n\":\"\xFC}", "\xEF\xBB\xBF{\"n\":\"\xFC\"}",
           std::string_view("{\"n\":\"\xFC\"}\0", 10),
           std::string_view("{\"n\":\"\xFC\0\"}", 10)}) {
    EXPECT_FALSE(parseOneValue(bad)) << bad;
    EXPECT_FALSE(isOneValue(bad)) << bad;
  }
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
