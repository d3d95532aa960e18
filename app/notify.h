#pragma once
// The desktop notification for new mail while the window is in the background,
// and the application action its click runs.
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/pagehost.h"
#include "core/mail.h"
#include "core/statedoc.h"

namespace app {

// One id for every new-mail notification: a newer one replaces the older.
inline constexpr const char* NewMailNotificationID = "new-mail";

struct MailNotice {
  std::string title;
  std::string body;
  std::string target;  // the mail to open; empty opens the inbox
};

// What to tell about these new mails: one mail by its sender and subject,
// several summarised ("3 neue Mails", the first senders and subjects). Nothing
// when none is worth telling (unreadable or already deleted ones only).
std::optional<MailNotice> newMailNotice(const std::vector<std::shared_ptr<const core::Mail>>& fresh,
                                        const core::StateDoc& doc);

// Sends the notice for fresh when the window is not the active one. Runs on the
// main loop.
void notifyNewMail(PageHost& host, GtkApplication* gapp, const std::vector<std::shared_ptr<const core::Mail>>& fresh);

// "app.open-mail" with a string parameter: opens that inbox mail (the inbox for
// an empty string) and raises the window.
void installOpenMailAction(GtkApplication* gapp, PageHost& host);

}  // namespace app
