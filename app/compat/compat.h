#pragma once
// Stand-ins for widgets newer than our GTK 4.8 / libadwaita 1.2, with the same
// role and the same visible result. Moving to newer libraries touches only this
// folder: AdwToolbarView (1.4), AdwDialog (1.5), GtkAlertDialog and
// GtkFileDialog (4.10).
#include <adwaita.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace app::compat {

// AdwToolbarView: a vertical box with top bars, the content (expanding) and bottom bars.
GtkWidget* toolbarViewNew();
void toolbarViewAddTopBar(GtkWidget* tv, GtkWidget* bar);
void toolbarViewAddBottomBar(GtkWidget* tv, GtkWidget* bar);
void toolbarViewSetContent(GtkWidget* tv, GtkWidget* content);

// AdwDialog: a modal window over its parent with a title and a content size;
// Escape closes it, and every way of closing runs the "closed" callbacks once.
struct Dialog {
  GtkWindow* window = nullptr;  // valid until closed
  std::vector<std::function<void()>> onClosed;
  bool closedDone = false;
  // Asked when the user closes the dialog (close button, Escape): true keeps
  // it open (the guard asks first). dialogClose is not asked.
  std::function<bool()> closeGuard;
};
// Owned by its window: freed after the window is gone.
Dialog* dialogNew(const std::string& title, int contentWidth, int contentHeight);
void dialogSetChild(Dialog* d, GtkWidget* child);
void dialogPresent(Dialog* d, GtkWindow* parent);
void dialogClose(Dialog* d);
void dialogOnClosed(Dialog* d, std::function<void()> cb);

// GtkAlertDialog::choose: a message with buttons; cb gets the chosen index, or
// cancelIndex when the dialog is dismissed another way (Escape, closed).
void alertChoose(GtkWindow* parent, const std::string& message, const std::vector<std::string>& buttons,
                 int defaultIndex, int cancelIndex, std::function<void(int)> cb);

// GtkFileDialog open/save for one file: cb gets the local absolute path; it is
// not called when the user cancels or the file has no local path.
void fileOpen(GtkWindow* parent, const std::string& title, std::function<void(std::string)> cb);
void fileSaveDialog(GtkWindow* parent, const std::string& title, const std::string& suggestName,
                    std::function<void(std::string)> cb);

}  // namespace app::compat
