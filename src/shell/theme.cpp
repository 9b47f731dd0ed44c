#include "shell/theme.h"

#include <QApplication>
#include <QPainter>
#include <QPushButton>
#include <QStyleFactory>
#include <QStyleOptionButton>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace halvo {
namespace {

struct Rgba {
  int r, g, b, a = 255;
  QColor color() const { return QColor(r, g, b, a); }
};

struct FixedColor {
  std::string_view name;
  Rgba rgba;
};

// The dark-blue look is kept in light system appearance too.
constexpr FixedColor kFixedColors[] = {
    {"background", {11, 15, 20}},      {"button", {24, 35, 52}},
    {"disabledButton", {18, 24, 31}},  {"disabled", {120, 130, 142}},
    {"foreground", {234, 238, 247}},   {"hover", {28, 44, 67}},
    {"inputBackground", {16, 24, 35}}, {"placeholder", {166, 178, 197}},
    {"primary", {76, 192, 255}},
};

// Colours without a palette role; the same in both variants.
constexpr FixedColor kStatusColors[] = {
    {"error", {244, 67, 54}},
    {"success", {67, 160, 71}},
    {"warning", {255, 152, 0}},
};

// Which palette role answers a colour name in the built-in theme.
struct NamedRole {
  std::string_view name;
  QPalette::ColorGroup group;
  QPalette::ColorRole role;
};

constexpr NamedRole kNamedRoles[] = {
    {"background", QPalette::Active, QPalette::Window},
    {"button", QPalette::Active, QPalette::Button},
    {"disabledButton", QPalette::Disabled, QPalette::Button},
    {"disabled", QPalette::Disabled, QPalette::Text},
    {"foreground", QPalette::Active, QPalette::WindowText},
    {"hover", QPalette::Active, QPalette::Midlight},
    {"inputBackground", QPalette::Active, QPalette::Base},
    {"placeholder", QPalette::Active, QPalette::PlaceholderText},
    {"primary", QPalette::Active, QPalette::Highlight},
    {"selection", QPalette::Active, QPalette::Highlight},
    {"focus", QPalette::Active, QPalette::Highlight},
    {"hyperlink", QPalette::Active, QPalette::Link},
    {"shadow", QPalette::Active, QPalette::Shadow},
    {"separator", QPalette::Active, QPalette::Mid},
    {"inputBorder", QPalette::Active, QPalette::Mid},
    {"scrollBar", QPalette::Active, QPalette::Dark},
    {"pressed", QPalette::Active, QPalette::Dark},
    {"headerBackground", QPalette::Active, QPalette::AlternateBase},
    {"menuBackground", QPalette::Active, QPalette::Base},
    {"overlayBackground", QPalette::Active, QPalette::ToolTipBase},
};

QPalette fusionLightPalette() {
  static const QPalette palette = [] {
    std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    return fusion->standardPalette();
  }();
  return palette;
}

QPalette fusionDarkPalette() {
  QPalette p;
  const auto set = [&p](QPalette::ColorRole role, Rgba active, Rgba disabled) {
    p.setColor(QPalette::Active, role, active.color());
    p.setColor(QPalette::Inactive, role, active.color());
    p.setColor(QPalette::Disabled, role, disabled.color());
  };
  set(QPalette::Window, {45, 45, 48}, {45, 45, 48});
  set(QPalette::WindowText, {230, 230, 230}, {120, 120, 120});
  set(QPalette::Base, {30, 30, 32}, {40, 40, 42});
  set(QPalette::AlternateBase, {53, 53, 56}, {53, 53, 56});
  set(QPalette::Button, {60, 60, 64}, {50, 50, 52});
  set(QPalette::ButtonText, {230, 230, 230}, {120, 120, 120});
  set(QPalette::Text, {230, 230, 230}, {120, 120, 120});
  set(QPalette::BrightText, {255, 255, 255}, {255, 255, 255});
  set(QPalette::PlaceholderText, {150, 150, 150}, {100, 100, 100});
  set(QPalette::Highlight, {42, 130, 218}, {80, 80, 80});
  set(QPalette::HighlightedText, {255, 255, 255}, {160, 160, 160});
  set(QPalette::Link, {86, 156, 255}, {86, 156, 255});
  set(QPalette::LinkVisited, {170, 120, 255}, {170, 120, 255});
  set(QPalette::Light, {80, 80, 84}, {80, 80, 84});
  set(QPalette::Midlight, {70, 70, 74}, {70, 70, 74});
  set(QPalette::Mid, {55, 55, 58}, {55, 55, 58});
  set(QPalette::Dark, {25, 25, 27}, {25, 25, 27});
  set(QPalette::Shadow, {0, 0, 0}, {0, 0, 0});
  set(QPalette::ToolTipBase, {60, 60, 64}, {60, 60, 64});
  set(QPalette::ToolTipText, {230, 230, 230}, {230, 230, 230});
  return p;
}

QPalette builtInPalette(ThemeVariant variant) {
  return variant == ThemeVariant::Dark ? fusionDarkPalette() : fusionLightPalette();
}

const FixedColor* findFixed(std::string_view name) {
  for (const auto& c : kFixedColors) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

void setAllGroups(QPalette& p, QPalette::ColorRole role, const QColor& c) {
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(group, role, c);
  }
}

void setEnabledGroups(QPalette& p, QPalette::ColorRole role, const QColor& c) {
  p.setColor(QPalette::Active, role, c);
  p.setColor(QPalette::Inactive, role, c);
}

}  // namespace

QColor defaultThemeColor(std::string_view name, ThemeVariant variant) {
  for (const auto& c : kStatusColors) {
    if (c.name == name) return c.rgba.color();
  }
  for (const auto& n : kNamedRoles) {
    if (n.name == name) return builtInPalette(variant).color(n.group, n.role);
  }
  return {};
}

QColor themeColor(std::string_view name, ThemeVariant variant) {
  if (const auto* fixed = findFixed(name)) return fixed->rgba.color();
  return defaultThemeColor(name, variant);
}

QPalette halvoPalette(ThemeVariant variant) {
  QPalette p = builtInPalette(variant);
  const auto c = [variant](std::string_view name) { return themeColor(name, variant); };
  setAllGroups(p, QPalette::Window, c("background"));
  setEnabledGroups(p, QPalette::Button, c("button"));
  p.setColor(QPalette::Disabled, QPalette::Button, c("disabledButton"));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    setEnabledGroups(p, role, c("foreground"));
    p.setColor(QPalette::Disabled, role, c("disabled"));
  }
  setAllGroups(p, QPalette::Base, c("inputBackground"));
  setAllGroups(p, QPalette::PlaceholderText, c("placeholder"));
  setEnabledGroups(p, QPalette::Highlight, c("primary"));
  return p;
}

ThemeVariant variantOf(const QPalette& systemPalette) {
  return systemPalette.color(QPalette::Window).lightness() < 128 ? ThemeVariant::Dark
                                                                 : ThemeVariant::Light;
}

QFont halvoFont(const QFont& builtIn) {
  QFont f = builtIn;
  if (f.pointSizeF() > 0) {
    f.setPointSizeF(f.pointSizeF() * kThemeSizeScale);
  } else if (f.pixelSize() > 0) {
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(f.pixelSize() * kThemeSizeScale))));
  }
  return f;
}

QColor gradientRowColor(int y, int h) {
  const double t = static_cast<double>(y) / std::max(h - 1, 1);
  return QColor(11 + static_cast<int>(7 * t), 15 + static_cast<int>(12 * t),
                20 + static_cast<int>(20 * t), 255);
}

HalvoTheme::HalvoTheme() : QProxyStyle(QStyleFactory::create("Fusion")) {}

int HalvoTheme::pixelMetric(PixelMetric metric, const QStyleOption* option,
                            const QWidget* widget) const {
  const int base = QProxyStyle::pixelMetric(metric, option, widget);
  return static_cast<int>(std::lround(base * kThemeSizeScale));
}

void HalvoTheme::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  // The hover colour is a colour of its own, not a shade that Fusion derives from the fill.
  if (element == CE_PushButtonBevel && (option->state & State_MouseOver) &&
      (option->state & State_Enabled) && !(option->state & State_Sunken)) {
    if (auto button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
      QStyleOptionButton hovered = *button;
      const QColor fill = hovered.palette.color(QPalette::Button);
      // Emphasised buttons keep their own fill and only lighten.
      const QColor hover = fill == themeColor("button", ThemeVariant::Dark)
                               ? themeColor("hover", ThemeVariant::Dark)
                               : fill.lighter(115);
      hovered.palette.setColor(QPalette::Button, hover);
      QProxyStyle::drawControl(element, &hovered, painter, widget);
      return;
    }
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

void HalvoTheme::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                               QPainter* painter, const QWidget* widget) const {
  QProxyStyle::drawPrimitive(element, option, painter, widget);
  if (element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton) return;
  // Fusion outlines tick boxes and radio buttons in a shade of the window colour, which all but
  // vanishes on the dark window; a light outline keeps them visible.
  const bool enabled = option->state & State_Enabled;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setPen(QPen(themeColor(enabled ? "placeholder" : "disabled", ThemeVariant::Dark), 1.0));
  painter->setBrush(Qt::NoBrush);
  const QRectF r = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
  if (element == PE_IndicatorRadioButton) {
    painter->drawEllipse(r);
  } else {
    painter->drawRoundedRect(r, 1.5, 1.5);
  }
  painter->restore();
}

void HalvoTheme::polish(QWidget* widget) {
  QProxyStyle::polish(widget);
  if (qobject_cast<QPushButton*>(widget)) widget->setAttribute(Qt::WA_Hover, true);
}

ThemeVariant installHalvoTheme(QApplication& app) {
  static const QPalette systemPalette = QApplication::palette();
  static const QFont systemFont = QApplication::font();
  const auto variant = variantOf(systemPalette);
  app.setStyle(new HalvoTheme);
  app.setPalette(halvoPalette(variant));
  app.setFont(halvoFont(systemFont));
  return variant;
}

}  // namespace halvo
