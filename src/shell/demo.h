#pragma once

namespace halvo {

class UI;

// For the headless demo only: with HALVO_DEMO_EXPAND=<n> in the environment, SIGUSR1 expands
// the n-th shown card (counting from 0), so a script can show a card's details without a
// pointer. Does nothing without that variable.
void installDemoHooks(UI& ui);

}  // namespace halvo
