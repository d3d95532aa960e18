#pragma once
// The compose dialog: recipient, subject, body and attachments (new files and
// a forwarded mail's blobs); sends on a background thread or keeps a draft in
// the state document. showComposeDialog (app.h) opens it for the App.
#include <memory>
#include <optional>

#include "app/pagehost.h"

namespace app {

struct App;

class ComposeDialog {
 public:
  // Builds the dialog over the host's main window (or parent when given) and
  // presents it. The dialog owns itself: it lives until it is closed and a send
  // it started has finished.
  static void open(PageHost& host, const std::optional<composeSeed>& seed, GtkWindow* parent = nullptr);
};

// End-to-end test hook: with TOVRA_TEST_COMPOSE="to\nsubject\nbody" set, opens
// the compose dialog with that pre-fill and presses its send button. Called
// once by the window after the first poll; does nothing without the variable.
void composeTestHook(App* a);

}  // namespace app
