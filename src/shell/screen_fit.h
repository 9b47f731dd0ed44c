#pragma once

class QWidget;

namespace halvo {

// Keeps a top-level window inside the available area of its screen, title bar and frame
// included: no larger than that area (nor smaller than its layout allows), centred on the
// parent's screen. Called before the window is first shown.
void fitWithinScreen(QWidget* window);

// Puts content into window inside a scroll area, so that a screen smaller than the content's
// least size scrolls it rather than cut it off.
void scrollWhenSmall(QWidget* window, QWidget* content);

}  // namespace halvo
