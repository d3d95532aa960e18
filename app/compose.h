#pragma once
// Hooks of the compose dialog beyond showComposeDialog (app.h).
#include "app/app.h"

namespace app {

// End-to-end test hook: with TOVRA_TEST_COMPOSE="to\nsubject\nbody" set, opens
// the compose dialog with that pre-fill and presses its send button. Called
// once by the window after the first poll; does nothing without the variable.
void composeTestHook(App* a);

}  // namespace app
