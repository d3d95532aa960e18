#pragma once
// Small dialog building blocks shared by the pages: a form with labelled
// entries, a save-file chooser, file helpers at absolute paths and random ids.
// promptText, confirm and errToast are App methods (app.h).
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/compat/compat.h"
#include "base/error.h"

namespace app {

struct formDialog {
  compat::Dialog* dialog = nullptr;
  GtkWidget* form = nullptr;    // vertical box, one row per field
  GtkWidget* status = nullptr;  // message line under the form
  std::function<void()> onOk;   // run by the save button; it closes the dialog itself
  GtkWidget* formScroll = nullptr;

  GtkWidget* formRow(const std::string& label, const std::string& initial);
  void present(GtkWindow* parent);
};
// Owned by its dialog; valid until the dialog is closed.
formDialog* newFormDialog(const std::string& title, int w, int h);

void fileSave(GtkWindow* parent, const std::string& suggestName, const std::string& title,
              std::function<void(std::string)> cb);
// Creates missing parent directories (0755); a new file gets mode 0600.
base::Status writeFileAbs(const std::string& path, base::ByteView data);
base::Result<base::Bytes> readFileAbs(const std::string& path);
std::string basename(std::string_view p);
// 2·n lowercase hex digits from n secure random bytes.
std::string randID(std::size_t n);

}  // namespace app
