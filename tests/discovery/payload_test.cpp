#include <gtest/gtest.h>

#include "discovery/device.h"
#include "discovery/state_answer.h"

namespace halvo {
namespace {

TEST(HalvoStatePayload, AcceptanceRules) {
  struct Case {
    json state;
    bool accepted;
  } cases[] = {
      {json::object(), false},
      {{{"type", "HALVO_DISCOVERY"}, {"device", "wled strip"}}, true},  // type decides first
      {{{"allow_credential_mesh", "anything"}}, true},
      {{{"allow_credential_mesh", true}, {"hostname", "WLED-kitchen"}}, false},
      {{{"allow_credential_mesh", true}, {"room", "Wled room"}}, false},
      {{{"board", "x"}, {"fw", "1.0"}, {"chip_model", "ESP32"}}, true},
      {{{"board", "x"}, {"fw", "1.0"}}, false},
      {{{"board", "x"}, {"fw", "1.0"}, {"room", "Halvo HQ"}}, true},
      {{{"board", " "}, {"fw", "1.0"}, {"chip", "c"}}, false},
      {{{"board", "x"}, {"fw", "1.0"}, {"device", " "}}, false},
      {{{"device", "Escape prop"}, {"hostname", "controller-1"}}, true},  // spans two values
      {{{"device", "PropController"}}, true},
      {{{"device", "toaster"}, {"fw", 2}}, false},
      {{{"board", 1}, {"fw", "1.0"}, {"chip", "c"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHalvoStatePayload(c.state), c.accepted) << c.state;
}

TEST(StateAnswer, SaysWhyAnAnswerIsNoController) {
  struct Case {
    long status;
    std::string body;
    std::string reason;  // empty: read as a controller
  } cases[] = {
      {200, R"({"device":"Door","chip":"AA01","board":"b","fw":"2.0"})", ""},
      {404, R"({"device":"Door","chip":"AA01","board":"b","fw":"2.0"})", "HTTP status 404"},
      {204, "", "empty body"},
      {200, "", "empty body"},
      {200, "<html></html>", "not one JSON object"},
      {200, "[1,2]", "not one JSON object"},
      {200, R"({"a":1}{"b":2})", "not one JSON object"},
      {200, "{}", "empty JSON object"},
      {200, R"({"device":"WLED strip","allow_credential_mesh":true})",
       "a WLED device, not a controller"},
      {200, R"({"name":"router","uptime":12})", "JSON without the keys of a controller's state"},
  };
  for (const auto& c : cases) {
    const auto verdict = readStateAnswer("10.0.0.5", c.status, c.body);
    EXPECT_EQ(verdict.reason, c.reason) << c.body;
    EXPECT_EQ(verdict.device.has_value(), c.reason.empty()) << c.body;
  }
  EXPECT_EQ(readStateAnswer("10.0.0.5", 200, R"({"chip":"AA01","board":"b","fw":"1","device":"x"})")
                .device->id,
            "AA01|10.0.0.5");
}

TEST(HasNonEmptyAny, BlankAndNonStringValuesDoNotCount) {
  const json s = {{"a", " "}, {"b", 5}, {"c", "x"}};
  EXPECT_FALSE(hasNonEmptyAny(s, {"a", "b", "z"}));
  EXPECT_TRUE(hasNonEmptyAny(s, {"a", "c"}));
}

TEST(DeviceTests, VirtualSpecialAndLabel) {
  Device d;
  d.device = "Virtual Door";
  EXPECT_TRUE(isVirtualDevice(d));
  d = {};
  d.chip = "VIRTUAL-01";
  EXPECT_TRUE(isVirtualDevice(d));
  d = {};
  d.room = "virtual";
  d.board = "virtual";
  EXPECT_FALSE(isVirtualDevice(d));

  for (auto v : {"1.4.0-RC2", "2.0.0-beta", "source-build", " Pinned ", "x-branch"})
    EXPECT_TRUE(isSpecialBuild(v)) << v;
  for (auto v : {"", "  ", "1.4.0", "2.0.0-stable"}) EXPECT_FALSE(isSpecialBuild(v)) << v;

  d = {};
  d.ip = "10.0.0.5";
  d.device = " \t";
  EXPECT_EQ(displayLabel(d), "10.0.0.5");
  d.device = " Door ";
  EXPECT_EQ(displayLabel(d), " Door ");
}

}  // namespace
}  // namespace halvo
