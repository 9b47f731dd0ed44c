#include <gtest/gtest.h>

#include "common/values.h"

namespace halvo {
namespace {

TEST(Values, AsStringAny) {
  const struct {
    json value;
    std::string text;
  } cases[] = {
      {json(), ""},
      {json(1048576), "1.048576e+06"},
      {json(200), "200"},
      {json(123456), "123456"},
      {json(1000000), "1e+06"},
      {json(1234567.5), "1.2345675e+06"},
      {json(2.5), "2.5"},
      {json(-3), "-3"},
      {json(0.0001), "0.0001"},
      {json(0.00001), "1e-05"},
      {json(18446744073709551615ull), "1.8446744073709552e+19"},
      {json(true), "true"},
      {json(false), "false"},
      {json(" spaced\u00a0"), "spaced"},
      {json(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(asStringAny(c.value), c.text) << c.value.dump();
}

TEST(Values, AsBoolAny) {
  const struct {
    json value;
    bool expected;
  } cases[] = {
      {json(), false},         {json(true), true},  {json(false), false},
      {json(" YES "), true},   {json("on"), false}, {json("True"), true},
      {json("1"), true},       {json("0"), false},  {json(0.5), true},
      {json(0), false},        {json(-2), true},    {json::array({1}), false},
      {json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(asBoolAny(c.value), c.expected) << c.value.dump();
}

TEST(Values, Fallback) {
  EXPECT_EQ(fallback("Door", "10.0.0.2"), "Door");
  EXPECT_EQ(fallback(" Door ", "10.0.0.2"), " Door ");
  EXPECT_EQ(fallback(" \t\u3000", "10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(fallback("", "10.0.0.2"), "10.0.0.2");
}

}  // namespace
}  // namespace halvo
