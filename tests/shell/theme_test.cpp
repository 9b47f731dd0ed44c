#include <gtest/gtest.h>

#include <QApplication>
#include <QStyleFactory>

#include <cmath>
#include <memory>

#include "shell/theme.h"

namespace halvo {
namespace {

struct Fixed {
  const char* name;
  QColor color;
};

const Fixed kFixed[] = {
    {"background", {11, 15, 20}},      {"button", {24, 35, 52}},
    {"disabledButton", {18, 24, 31}},  {"disabled", {120, 130, 142}},
    {"foreground", {234, 238, 247}},   {"hover", {28, 44, 67}},
    {"inputBackground", {16, 24, 35}}, {"placeholder", {166, 178, 197}},
    {"primary", {76, 192, 255}},
};

TEST(Theme, NineColoursAreFixedInBothVariantsAndTheRestFollowTheDefault) {
  for (auto variant : {ThemeVariant::Light, ThemeVariant::Dark}) {
    for (const auto& f : kFixed) {
      EXPECT_EQ(themeColor(f.name, variant), f.color) << f.name;
      EXPECT_EQ(themeColor(f.name, variant).alpha(), 255) << f.name;
    }
    for (const char* name : {"error", "hyperlink", "selection", "shadow", "scrollBar"}) {
      EXPECT_TRUE(defaultThemeColor(name, variant).isValid()) << name;
      EXPECT_EQ(themeColor(name, variant), defaultThemeColor(name, variant)) << name;
    }
  }
  // The defaults really differ between the variants, so following them is visible.
  EXPECT_NE(themeColor("hyperlink", ThemeVariant::Light),
            themeColor("hyperlink", ThemeVariant::Dark));
  EXPECT_NE(defaultThemeColor("background", ThemeVariant::Light), kFixed[0].color);
}

TEST(Theme, PaletteCarriesTheFixedColoursInALightAppearance) {
  const QPalette p = halvoPalette(ThemeVariant::Light);
  const QPalette light =
      std::unique_ptr<QStyle>(QStyleFactory::create("Fusion"))->standardPalette();
  struct Role {
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
    const char* name;
  };
  const Role roles[] = {
      {QPalette::Active, QPalette::Window, "background"},
      {QPalette::Active, QPalette::Button, "button"},
      {QPalette::Disabled, QPalette::Button, "disabledButton"},
      {QPalette::Disabled, QPalette::Text, "disabled"},
      {QPalette::Active, QPalette::WindowText, "foreground"},
      {QPalette::Active, QPalette::ButtonText, "foreground"},
      {QPalette::Active, QPalette::Base, "inputBackground"},
      {QPalette::Active, QPalette::PlaceholderText, "placeholder"},
      {QPalette::Active, QPalette::Highlight, "primary"},
  };
  for (const auto& r : roles) {
    EXPECT_EQ(p.color(r.group, r.role), themeColor(r.name, ThemeVariant::Dark)) << r.name;
  }
  EXPECT_EQ(p.color(QPalette::Link), light.color(QPalette::Link));
  EXPECT_EQ(p.color(QPalette::ToolTipBase), light.color(QPalette::ToolTipBase));
}

TEST(Theme, AppearanceIsJudgedByTheSystemWindowColour) {
  EXPECT_EQ(variantOf(std::unique_ptr<QStyle>(QStyleFactory::create("Fusion"))->standardPalette()),
            ThemeVariant::Light);
  EXPECT_EQ(variantOf(QPalette(QColor(30, 30, 30))), ThemeVariant::Dark);
}

TEST(Theme, EverySizeIsScaledBy092) {
  std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
  HalvoTheme style;
  const QStyle::PixelMetric metrics[] = {
      QStyle::PM_LayoutLeftMargin,  QStyle::PM_LayoutHorizontalSpacing, QStyle::PM_ButtonMargin,
      QStyle::PM_SmallIconSize,     QStyle::PM_ScrollBarExtent,         QStyle::PM_IndicatorWidth,
      QStyle::PM_DefaultFrameWidth, QStyle::PM_ToolBarIconSize,
  };
  for (auto m : metrics) {
    const int base = fusion->pixelMetric(m);
    EXPECT_EQ(style.pixelMetric(m), static_cast<int>(std::lround(base * 0.92))) << m;
  }
  QFont points;
  points.setPointSizeF(10);
  EXPECT_DOUBLE_EQ(halvoFont(points).pointSizeF(), 9.2);
  QFont pixels;
  pixels.setPixelSize(25);
  EXPECT_EQ(halvoFont(pixels).pixelSize(), 23);
  EXPECT_EQ(halvoFont(points).family(), points.family());
}

TEST(Theme, GradientRowsRunFromTheBackgroundToTheBottomColour) {
  struct Case {
    int y, h;
    QColor expected;
  };
  const Case cases[] = {
      {0, 1, {11, 15, 20}},    // a single row uses t = 0
      {0, 800, {11, 15, 20}},  // top row: the theme's background
      {799, 800, {18, 27, 40}}, {1, 2, {18, 27, 40}},
      {1, 3, {14, 21, 30}},  // t = 0.5: 3.5, 6, 10 truncated
      {100, 800, {11, 16, 22}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gradientRowColor(c.y, c.h), c.expected) << c.y << "/" << c.h;
    EXPECT_EQ(gradientRowColor(c.y, c.h).alpha(), 255);
  }
}

}  // namespace
}  // namespace halvo
