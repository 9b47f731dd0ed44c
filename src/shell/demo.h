#pragma once

namespace halvo {

class UI;

// For the headless demo only: with HALVO_DEMO_EXPAND=<n> in the environment, SIGUSR1 expands
// the n-th shown card (counting from 0), so a script can show a card's details without a
// pointer; with HALVO_DEMO_SIZE=<width>x<height> the window opens at that size, so a script
// can show it as on a smaller screen. Does nothing without these variables.
void installDemoHooks(UI& ui);

}  // namespace halvo
