#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/sizes.h"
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

TEST(Text, WithLabelFillsTheFirstPlaceholderOnce) {
  EXPECT_EQ(withLabel("Neuralyze sent for %s.", "Door %s 50%"), "Neuralyze sent for Door %s 50%.");
  EXPECT_EQ(withLabel("no label", "Door"), "no label");
}

TEST(Text, CaseMappingFollowsUnicodeSimpleMappings) {
  EXPECT_EQ(toLower("HALVO Tür ÄÖÜ ΣΑΣ"), "halvo tür äöü σασ");
  EXPECT_EQ(toUpper("straße é"), "STRAßE É");
  EXPECT_EQ(toLower("İI ẞ"), "ii ß");
  EXPECT_EQ(toUpper("ıi ſ"), "II S");
}

TEST(Text, EqualFoldIsEqualityUnderSimpleCaseFolding) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"HALVO_discovery", "halvo_DISCOVERY", true},
      {"ÉCOLE", "école", true},
      {"halvo_discovery ", "halvo_discovery", false},
      {"halvo_dıscovery", "halvo_discovery", false},  // dotless ı has no folding
      {"halvo_dİscovery", "halvo_discovery", false},  // İ folds to i only in Turkish rules
      {"HALVO_DISCOVERY", "halvo_dıscovery", false},
      {"ΣΑΣ", "σας", true},   // final sigma
      {"\u212A", "k", true},  // Kelvin sign
      {"\u212A", "K", true},
      {"ẞ", "ß", true},
      {"ß", "ss", false},  // only full folding expands ß
      {"ſ", "S", true},
      {"ᏸ", "Ᏸ", true},  // Cherokee
      {"A\xFF", "a\xFF", true},
      {"A\xFF", "a\xFE", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Text, FoldCaseTakesTheSimpleFoldingOfEachCodePoint) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ΣΑΣ ς σ", "σασ σ σ"},
      {"\u212A \u212B", "k å"},  // Kelvin and Ångström signs
      {"ß ẞ", "ß ß"},            // ß stays, capital ẞ folds to it
      {"ꭰ ᏸ Ꭰ", "Ꭰ Ᏸ Ꭰ"},  // Cherokee folds to the capitals
      {"İ ı I", "İ ı i"},
      {"ǅ Ǆ ǆ", "ǆ ǆ ǆ"},
      {"ſ ﬀ 𐐀", "s ﬀ 𐐨"},            // ﬀ has only a full folding
      {"a\xFFZ\xC3", "a\xFFz\xC3"},  // ill-formed bytes are kept
  };
  for (const auto& c : cases) EXPECT_EQ(foldCase(c.in), c.out) << c.in;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Checks the committed table against the Unicode data where the machine has it.
TEST(Text, FoldCaseMatchesCaseFoldingTxtForEveryCodePoint) {
  std::ifstream in("/usr/share/unicode/CaseFolding.txt");
  if (!in) GTEST_SKIP() << "no /usr/share/unicode/CaseFolding.txt (Debian: unicode-data)";
  std::map<char32_t, char32_t> folds;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code, status, mapping;
    std::getline(fields, code, ';');
    std::getline(fields >> std::ws, status, ';');
    std::getline(fields >> std::ws, mapping, ';');
    if (status == "C" || status == "S")
      folds[static_cast<char32_t>(std::stoul(code, nullptr, 16))] =
          static_cast<char32_t>(std::stoul(mapping, nullptr, 16));
  }
  ASSERT_GT(folds.size(), 1400u);
  size_t wrong = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto it = folds.find(c);
    const auto expected = utf8(it == folds.end() ? c : it->second);
    if (foldCase(utf8(c)) != expected && ++wrong <= 10)
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(Sizes, FileSizesInDecimalUnitsAndLimitsInBinaryOnes) {
  const std::pair<uint64_t, const char*> files[] = {
      {0, "0 bytes"},          {1, "1 byte"},
      {999, "999 bytes"},      {1000, "1 KB"},
      {64'500, "64.5 KB"},     {999'949, "999.9 KB"},
      {999'950, "1 MB"},       {2'097'153, "2.1 MB"},
      {3'400'000, "3.4 MB"},   {200 * 1024 * 1024, "209.7 MB"},
      {83'886'081, "83.9 MB"}, {uint64_t{1} << 40, "1.1 TB"},
  };
  for (const auto& [bytes, text] : files) EXPECT_EQ(fileSizeText(bytes), text) << bytes;
  const std::pair<uint64_t, const char*> limits[] = {
      {80 * 1024 * 1024, "80 MiB"}, {2 * 1024 * 1024, "2 MiB"}, {64 * 1024, "64 KiB"},
      {uint64_t{1} << 30, "1 GiB"}, {1536 * 1024, "1536 KiB"},  {1000, "1000 bytes"},
  };
  for (const auto& [bytes, text] : limits) EXPECT_EQ(limitText(bytes), text) << bytes;
}

TEST(Text, ControlCharactersAreEscapedForTerminalsAndShownAsSymbolsForWindows) {
  const struct {
    std::string in, escaped, visible;
  } cases[] = {
      {"Vault Door", "Vault Door", "Vault Door"},
      {"Tür \\n ☃", "Tür \\n ☃", "Tür \\n ☃"},  // a backslash and non-ASCII text stay
      {"a\nb\r\tc", "a\\nb\\r\\tc", "a\u240Ab\u240D\u2409c"},
      {std::string("nul\0.", 5), "nul\\x00.", "nul\u2400."},
      {"\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07", "\u241B[2J\u241B]0;t\u2407"},
      {"del\x7f", "del\\x7f", "del\u2421"},
      {"csi\xc2\x9b"
       "6n \xc2\x80\xc2\x9f \xc2\xa0",
       "csi\\x9b6n \\x80\\x9f \xc2\xa0",
       "csi\uFFFD6n \uFFFD\uFFFD \xc2\xa0"},                // C1 controls; U+00A0 is none
      {"bad\x9b\xff", "bad\\x9b\\xff", "bad\uFFFD\uFFFD"},  // invalid bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.escaped) << c.in;
    EXPECT_EQ(visibleControls(c.in), c.visible) << c.in;
  }
}

}  // namespace
}  // namespace halvo
