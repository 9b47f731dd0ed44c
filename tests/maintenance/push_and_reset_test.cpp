// The checks of a configuration file and the guarded resets' words and texts.
#include <gtest/gtest.h>

#include "maintenance/config_push.h"
#include "maintenance/guarded_reset.h"

namespace halvo {
namespace {

TEST(ConfigFile, OnlyOneJsonObjectIsAccepted) {
  struct Case {
    std::string bytes;
    const char* error;  // start of the error; empty when accepted
    bool hasIO;
  };
  const Case cases[] = {
      {R"({"io": null})", "", true},
      {R"( {"name": "Door", "network": {"io": 1}} )", "", false},
      {"{}", "", false},
      {"[1, 2]", kConfigNotObjectError, false},
      {"42", kConfigNotObjectError, false},
      {R"("io")", kConfigNotObjectError, false},
      {R"({"a": 1} trailing)", "invalid JSON: ", false},
      {R"({"a": 1}{"b": 2})", "invalid JSON: ", false},
      {"", "invalid JSON: ", false},
      {R"({"a": )", "invalid JSON: ", false},
      // A number past the double range is refused like any other parse error, not thrown.
      {R"({"delay": 1e999})", "invalid JSON: ", false},
      // The file is sent byte for byte, so nothing may hide behind the one value.
      {std::string("{\"io\":1}\0garbage", 16), "invalid JSON: NUL byte at offset 8", false},
      {"\xEF\xBB\xBF{\"io\":1}", kConfigUtf8BomError, false},
      // Editors' other encodings are named, before the NUL bytes in them are.
      {std::string("\xFF\xFE{\0}\0", 6), kConfigUtf16Error, false},
      {std::string("\0{\0}", 4), kConfigUtf16Error, false},
      {std::string("{\0\0\0}\0\0\0", 8), "invalid JSON: NUL byte at offset 1", false},
      {"{\"name\": \"Caf\xE9\"}", "the file is not valid UTF-8 at offset 13 (byte 0xE9)", false},
      {"{\"name\": \"Caf\xC3\xA9\"}", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto file = readConfigFile(c.bytes);
    if (*c.error == '\0') {
      ASSERT_TRUE(file.ok()) << file.error();
      EXPECT_EQ(file->hasIO, c.hasIO);
    } else {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().rfind(c.error, 0), 0u) << file.error();
      // The window's status for this one case decides by the kind.
      EXPECT_EQ(file.failure().kind, c.error == std::string(kConfigNotObjectError)
                                         ? ErrorKind::NotAnObject
                                         : ErrorKind::BadInput);
    }
  }
}

// A word that only looks close must never start a reset: the operator would wipe a controller
// with a slip of the keyboard, or with the other reset's word.
TEST(GuardedReset, NearMissesOfTheWordAreRefused) {
  struct Case {
    ResetKind reset;
    const char* typed;
  };
  const Case nearMisses[] = {
      {ResetKind::Factory, "NEU"},
      {ResetKind::Factory, "NEURALYZ"},
      {ResetKind::Factory, "NEURALZE"},
      {ResetKind::Factory, "NEURALYZEE"},
      {ResetKind::Factory, "XNEURALYZE"},
      {ResetKind::Factory, "KEEP_NET"},
      {ResetKind::KeepNetwork, "KEEP"},
      {ResetKind::KeepNetwork, "KEEP_NE"},
      {ResetKind::KeepNetwork, "KEP_NET"},
      {ResetKind::KeepNetwork, "KEEP_NETT"},
      {ResetKind::KeepNetwork, "KEEP_NET_NET"},
      {ResetKind::KeepNetwork, "NEURALYZE"},
  };
  for (const auto& c : nearMisses) {
    EXPECT_FALSE(confirmWordAccepted(c.reset, c.typed)) << c.typed;
  }
}

TEST(GuardedReset, TypedWordsAndBodies) {
  struct Case {
    ResetKind reset;
    const char* typed;
    bool accepted;
  };
  const Case cases[] = {
      {ResetKind::KeepNetwork, "keep net", true},  {ResetKind::KeepNetwork, "Keep-Net", true},
      {ResetKind::KeepNetwork, "KEEP__NET", true}, {ResetKind::KeepNetwork, "NEURALYZE", false},
      {ResetKind::KeepNetwork, "", false},         {ResetKind::KeepNetwork, "KEEP.NET", false},
      {ResetKind::Factory, " neuralyze ", true},   {ResetKind::Factory, "NEURA-LYZE", true},
      {ResetKind::Factory, "KEEP_NET", false},     {ResetKind::Factory, "NEURA.LYZE", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confirmWordAccepted(c.reset, c.typed), c.accepted) << c.typed;
  }
  EXPECT_EQ(dumpCompact(resetSpec(ResetKind::KeepNetwork).body), R"({"confirm":"KEEP_NET"})");
  EXPECT_EQ(dumpCompact(resetSpec(ResetKind::Factory).body),
            R"({"confirm":"NEURALYZE","reset":"RESET"})");
}

}  // namespace
}  // namespace halvo
