/*
 * Table tests for two text normalizers: one turns a label or address into a folder name part, the
 * other makes typed confirmations comparable.
 */
#include "backup/path_parts.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(SanitizePathPart, KeepsLettersAndDigitsAndFoldsEveryOtherRunIntoOneUnderscore) {
  // Umlauts and Cyrillic count as separators, and underscores at either end are dropped: "Tür 3"
  // gives t_r_3, "ЛАБ 7" gives 7. If nothing remains the result is "unknown", never empty.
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

TEST(NormalizeConfirmText, IgnoresCaseBlanksHyphensAndUnderscoresOnly) {
  // Unicode blanks such as U+00A0 and U+2003 are removed too, while other punctuation stays, so
  // "keep.net" does not pass as KEEPNET.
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
