#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QProxyStyle>

#include <string_view>

class QApplication;

namespace halvo {

enum class ThemeVariant { Light, Dark };

// Every size of the built-in theme is scaled by this factor.
inline constexpr double kThemeSizeScale = 0.92;

// The built-in theme's colour for a standard colour name ("background", "button",
// "foreground", "error", "hyperlink", ...). Unknown names give an invalid colour.
QColor defaultThemeColor(std::string_view name, ThemeVariant variant);
// The program's theme: nine names are fixed whatever the variant, the rest are the default.
QColor themeColor(std::string_view name, ThemeVariant variant);
// A palette for the widgets, built from themeColor for the variant.
QPalette halvoPalette(ThemeVariant variant);
// The variant of the system's appearance, judged by its window colour.
ThemeVariant variantOf(const QPalette& systemPalette);
// The built-in font with its size scaled.
QFont halvoFont(const QFont& builtIn);

// Row colour of the background gradient for row y of a raster h rows high.
QColor gradientRowColor(int y, int h);

// Fusion with every pixel metric scaled and hover drawn in the theme's hover colour.
class HalvoTheme : public QProxyStyle {
 public:
  HalvoTheme();
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  void polish(QWidget* widget) override;
  using QProxyStyle::polish;
};

// Installs style, palette and font application-wide. Returns the variant used.
ThemeVariant installHalvoTheme(QApplication& app);

}  // namespace halvo
