/*
 * Checks the text rules behind backup folder names and typed confirmations. A name is first
 * reduced to lower-case ASCII letters, digits and single underscores; a folder name then joins a
 * name part and an address within a byte limit. The confirmation rule stands apart and makes
 * differently typed forms of one phrase equal.
 */
#include "backup/path_parts.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// Runs at either end vanish, and a text with nothing left becomes "unknown". The ü in "Tür 3" is
// two bytes but one run, hence t_r_3.
TEST(SanitizePathPart, KeepsLettersAndDigitsAndFoldsEveryOtherRunIntoOneUnderscore) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Vault Door", "vault_door"},
      {"192.168.1.20", "192_168_1_20"},
      {"manual-backup", "manual_backup"},
      {"  Escape Room #1 / Lab  ", "escape_room_1_lab"},
      {"Tür 3", "t_r_3"},
      {"ÄÖÜ Straße 9", "stra_e_9"},
      {"***", "unknown"},
      {"", "unknown"},
      {" \t\u00a0 ", "unknown"},
      {"__a__b__", "a_b"},
      {"-_.x._-", "x"},
      {"ЛАБ 7", "7"},
      {"already_fine_42", "already_fine_42"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizePathPart(c.in), c.out) << '"' << c.in << '"';
}

TEST(DeviceFolderName, CutsTheNamePartOnACharacterBoundaryAndKeepsTheAddressWhole) {
  const std::string address = "192_168_100_200";
  // What the limit leaves for the name after the two joining underscores and the 15 bytes of
  // address. With one byte left, a two-byte é is dropped whole; in the last case the cut leaves
  // four trailing underscores, which go too.
  const size_t room = kMaxFolderNameBytes - 2 - address.size();
  const std::string e = "\u00e9";      // two bytes
  const std::string kanji = "\u91d1";  // three bytes
  const struct {
    std::string name;
    std::string expectedName;
  } cases[] = {
      {"vault_door", "vault_door"},
      {std::string(room, 'a'), std::string(room, 'a')},
      {std::string(room + 1, 'a'), std::string(room, 'a')},
      {std::string(room - 1, 'a') + e, std::string(room - 1, 'a')},
      {std::string(room - 2, 'a') + e + "b", std::string(room - 2, 'a') + e},
      {std::string(room - 1, 'a') + kanji, std::string(room - 1, 'a')},
      {std::string(room - 2, 'a') + kanji, std::string(room - 2, 'a')},
      {std::string(room - 3, 'a') + kanji + "b", std::string(room - 3, 'a') + kanji},
      {std::string(room - 4, 'a') + "____b", std::string(room - 4, 'a')},
  };
  for (const auto& c : cases) {
    const std::string got = deviceFolderName(c.name, address);
    EXPECT_EQ(got, c.expectedName + "__" + address) << c.name.size();
    EXPECT_LE(got.size(), kMaxFolderNameBytes);
  }
  // An address part that leaves no room for a name is cut too, leaving one byte of name.
  const std::string id(300, '7');
  EXPECT_EQ(deviceFolderName("door", id), "d__" + id.substr(0, kMaxFolderNameBytes - 3));
}

// Unicode blanks are dropped like ASCII ones, but a dot stays, so keep.net does not pass for
// KEEPNET.
TEST(NormalizeConfirmText, IgnoresCaseBlanksHyphensAndUnderscoresOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"keep net", "KEEPNET"},
      {"Keep-Net", "KEEPNET"},
      {"keep_net", "KEEPNET"},
      {"KEEP__NET", "KEEPNET"},
      {"  neuralyze \n", "NEURALYZE"},
      {"NEURA-LYZE", "NEURALYZE"},
      {"ne\tura\r\nlyze", "NEURALYZE"},
      {"keep.net", "KEEP.NET"},
      {"", ""},
      {"\u00a0keep net\u2003", "KEEPNET"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeConfirmText(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
}  // namespace halvo
