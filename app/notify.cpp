/*
 * Builds the desktop notice for newly arrived mail and registers the application action that a
 * click on it runs. notifyNewMail returns early unless there is an application, a window that is
 * not the active one and some fresh mail; it holds the state mutex only while newMailNotice
 * filters and summarises against the state document, then sends outside the lock. The
 * "app.open-mail" action passes the notice's target string back through PageHost: an empty target
 * shows the mail page, any other opens that mail, and the window is raised either way.
 */
#include "app/notify.h"

#include "app/listlogic.h"
#include "base/format.h"
#include "base/log.h"

namespace app {

namespace {

// How many senders and subjects a summary lists before "…".
constexpr std::size_t kSummaryLines = 3;

void onOpenMail(GSimpleAction*, GVariant* param, gpointer data) {
  auto* host = static_cast<PageHost*>(data);
  // A missing parameter is treated like an empty string and leads to the inbox.
  const std::string id = param ? g_variant_get_string(param, nullptr) : "";
  base::logf("benachrichtigung: öffnen %s", id.empty() ? std::string("Posteingang") : id.substr(0, 12) + "…");
  if (id.empty())
    host->showPage("mail");
  else
    host->openMailByID(id);
  if (GtkWindow* w = host->window()) gtk_window_present(w);
}

}  // namespace

std::optional<MailNotice> newMailNotice(const std::vector<std::shared_ptr<const core::Mail>>& fresh,
                                        const core::StateDoc& doc) {
  std::vector<const core::Mail*> told;
  // Null pointers, unreadable mails and ids already in the document's Deleted set are dropped
  // before anything is counted.
  for (const auto& m : fresh)
    if (m && !m->unreadable() && !doc.Deleted.contains(m->MsgID)) told.push_back(m.get());
  if (told.empty()) return std::nullopt;
  MailNotice n;
  if (told.size() == 1) {
    n.title = senderName(*told[0], doc);
    n.body = told[0]->Subject.empty() ? "(kein Betreff)" : told[0]->Subject;
    n.target = told[0]->MsgID;
    return n;
  }
  n.title = base::format("%d neue Mails", told.size());
  // Newest first, as the list shows them.
  for (std::size_t i = 0; i < told.size() && i < kSummaryLines; i++) {
    // Reads told from its end. With five mails, i = 0, 1, 2 picks told[4], told[3] and told[2],
    // and because 5 > 3 the body then ends with a line "…".
    const core::Mail& m = *told[told.size() - 1 - i];
    if (!n.body.empty()) n.body += "\n";
    n.body += senderName(m, doc) + ": " + (m.Subject.empty() ? "(kein Betreff)" : m.Subject);
  }
  if (told.size() > kSummaryLines) n.body += "\n…";
  return n;
}

void notifyNewMail(PageHost& host, GtkApplication* gapp, const std::vector<std::shared_ptr<const core::Mail>>& fresh) {
  GtkWindow* win = host.window();
  if (!gapp || !win || fresh.empty()) return;
  if (gtk_window_is_active(win)) {
    base::logf("neue Mail bei aktivem Fenster: keine Benachrichtigung");
    return;
  }
  std::optional<MailNotice> notice;
  {
    auto& st = host.state();
    std::scoped_lock lock(st.mu);
    // The lock is released before GNotification is built and sent, so the state is not held during
    // the GLib calls.
    notice = newMailNotice(fresh, st.doc);
  }
  if (!notice) return;
  GNotification* n = g_notification_new(notice->title.c_str());
  g_notification_set_body(n, notice->body.c_str());
  // A summary of several mails leaves target empty, so its click opens the inbox rather than one
  // mail.
  g_notification_set_default_action_and_target(n, "app.open-mail", "s", notice->target.c_str());
  g_application_send_notification(G_APPLICATION(gapp), NewMailNotificationID, n);
  g_object_unref(n);
  base::logf("benachrichtigung: %q", notice->title);
}

void installOpenMailAction(GtkApplication* gapp, PageHost& host) {
  GSimpleAction* action = g_simple_action_new("open-mail", G_VARIANT_TYPE_STRING);
  // host is kept by address, so it must outlive the action.
  g_signal_connect(action, "activate", G_CALLBACK(onOpenMail), &host);
  g_action_map_add_action(G_ACTION_MAP(gapp), G_ACTION(action));
  g_object_unref(action);
}

}  // namespace app
