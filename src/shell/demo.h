#pragma once

namespace halvo {

class UI;

// For the headless demo only: with HALVO_DEMO_EXPAND=<n> in the environment, SIGUSR1 expands
// the n-th shown card (counting from 0), so a script can show a card's details without a
// pointer; with HALVO_DEMO_SIZE=<width>x<height> the window opens at that size, so a script
// can show it as on a smaller screen; HALVO_DEMO_ADMIN_CODE fills the admin code entry; with
// HALVO_DEMO_UPDATE_ALL set, SIGUSR2 starts Update All of the latest default channel, three at a
// time and skipping controllers already on it, without its questions, and "halvo-manager demo:
// job summary shown" goes to stderr when its summary window is up. Does nothing without these
// variables.
void installDemoHooks(UI& ui);

}  // namespace halvo
