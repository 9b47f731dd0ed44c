#include <gtest/gtest.h>

#include "common/text.h"

namespace halvo {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\fx\f", "x"},
      {"\u00A0door\u3000", "door"},        // no-break space, ideographic space
      {"\u2028x\u2029\u0085", "x"},        // line and paragraph separators, NEL
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"   ", ""},
      {"a\xff ", "a\xff"},  // invalid bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(isBlank("\u00A0 \t"));
  EXPECT_FALSE(isBlank(" . "));
}

TEST(Text, CaseMappingFollowsUnicodeSimpleMappings) {
  EXPECT_EQ(toLower("HALVO Tür ÄÖÜ ΣΑΣ"), "halvo tür äöü σασ");
  EXPECT_EQ(toUpper("straße é"), "STRAßE É");
  EXPECT_TRUE(equalFold("HALVO_discovery", "halvo_DISCOVERY"));
  EXPECT_TRUE(equalFold("ÉCOLE", "école"));
  EXPECT_FALSE(equalFold("halvo_discovery ", "halvo_discovery"));
}

}  // namespace
}  // namespace halvo
