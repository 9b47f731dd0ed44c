#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>

#include <algorithm>
#include <cmath>
#include <memory>

#include "shell/theme.h"

namespace halvo {
namespace {

// The relative luminance of WCAG 2, from sRGB.
double luminance(const QColor& c) {
  const auto linear = [](double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// WCAG's level AA for normal text.
constexpr double kReadable = 4.5;

struct Pair {
  const char* what;
  QPalette::ColorGroup group;
  QPalette::ColorRole text;
  QPalette::ColorRole background;
};

const Pair kPairs[] = {
    {"window text", QPalette::Active, QPalette::WindowText, QPalette::Window},
    {"entry text", QPalette::Active, QPalette::Text, QPalette::Base},
    {"entry placeholder", QPalette::Active, QPalette::PlaceholderText, QPalette::Base},
    {"button text", QPalette::Active, QPalette::ButtonText, QPalette::Button},
    {"inactive window text", QPalette::Inactive, QPalette::WindowText, QPalette::Window},
    {"disabled button text", QPalette::Disabled, QPalette::ButtonText, QPalette::Button},
    {"disabled label", QPalette::Disabled, QPalette::WindowText, QPalette::Window},
};

// The window's text stays readable on every background the theme paints, and looks the same
// whether the system's appearance is light or dark.
TEST(Theme, TextIsReadableOnEveryBackgroundInBothAppearances) {
  const QPalette light = halvoPalette(ThemeVariant::Light);
  for (auto variant : {ThemeVariant::Light, ThemeVariant::Dark}) {
    const QPalette p = halvoPalette(variant);
    for (const auto& pair : kPairs) {
      const QColor text = p.color(pair.group, pair.text);
      const QColor background = p.color(pair.group, pair.background);
      EXPECT_GE(contrast(text, background), kReadable) << pair.what;
      EXPECT_EQ(text, light.color(pair.group, pair.text)) << pair.what;
      EXPECT_EQ(background, light.color(pair.group, pair.background)) << pair.what;
    }
    const QColor text = p.color(QPalette::Active, QPalette::ButtonText);
    EXPECT_GE(contrast(text, themeColor("hover", variant)), kReadable) << "hovered button";
    // The window's own background is a gradient under its text.
    for (int y : {0, 400, 799}) {
      EXPECT_GE(contrast(p.color(QPalette::WindowText), gradientRowColor(y, 800)), kReadable)
          << "gradient row " << y;
    }
  }
}

TEST(Theme, GradientStartsAtTheWindowBackground) {
  const QColor window = halvoPalette(ThemeVariant::Dark).color(QPalette::Window);
  EXPECT_EQ(gradientRowColor(0, 800), window);
  EXPECT_EQ(gradientRowColor(0, 1), window);
  EXPECT_NE(gradientRowColor(799, 800), window);
  EXPECT_EQ(gradientRowColor(799, 800).alpha(), 255);
}

TEST(Theme, AppearanceIsJudgedByTheSystemWindowColour) {
  EXPECT_EQ(variantOf(std::unique_ptr<QStyle>(QStyleFactory::create("Fusion"))->standardPalette()),
            ThemeVariant::Light);
  EXPECT_EQ(variantOf(QPalette(QColor(30, 30, 30))), ThemeVariant::Dark);
}

}  // namespace
}  // namespace halvo
