/*
 * Turns rows of the command table into push buttons. buttonsAt picks the rows for one place in the
 * window, and makeCommandButton builds the widget for a row, translating the table's icon and tone
 * values into those of the widget helpers.
 */
#include "shell/command_buttons.h"

#include <QPushButton>

#include <algorithm>

#include "shell/widgets.h"

namespace halvo {
namespace {

// The length is passed along because a string_view need not end in a null character.
QString qs(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

IconName iconOf(ButtonIcon icon) {
  switch (icon) {
    case ButtonIcon::Download:
      return IconName::Download;
    case ButtonIcon::Upload:
      return IconName::Upload;
    case ButtonIcon::CreateDocument:
      return IconName::CreateDocument;
    case ButtonIcon::SaveDocument:
      return IconName::SaveDocument;
    case ButtonIcon::Refresh:
      return IconName::Refresh;
    case ButtonIcon::Warning:
      return IconName::Warning;
    case ButtonIcon::Confirm:
      return IconName::Confirm;
    case ButtonIcon::Computer:
      return IconName::Computer;
    case ButtonIcon::ComposeMail:
      return IconName::ComposeMail;
  }
  // Reached only by a value that has no case above.
  return IconName::Confirm;
}

Emphasis emphasisOf(ButtonTone tone) {
  switch (tone) {
    case ButtonTone::Normal:
      return Emphasis::Normal;
    case ButtonTone::Danger:
      return Emphasis::Danger;
    case ButtonTone::High:
      return Emphasis::High;
  }
  return Emphasis::Normal;
}

}  // namespace

// The result points into the table's own rows and copies nothing, so it is valid only as long as
// the table is.
std::vector<const CommandButton*> buttonsAt(ButtonPlace place) {
  std::vector<const CommandButton*> out;
  for (const auto& command : commandTable()) {
    for (const auto& b : command.buttons) {
      if (b.place == place) out.push_back(&b);
    }
  }
  // This sort is not stable: two buttons with the same order at one place may come out either way
  // round.
  std::ranges::sort(out, {}, &CommandButton::order);
  return out;
}

QPushButton* makeCommandButton(const CommandButton& button) {
  auto* b = makeButton(qs(button.label), iconOf(button.icon), emphasisOf(button.tone));
  b->setObjectName(qs(button.objectName));
  return b;
}

}  // namespace halvo
