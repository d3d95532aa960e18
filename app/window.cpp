// The main window: header bar, a narrow sidebar switching a stack of whole
// pages (the mail pane, the address book, the drive, the settings), the status
// line and toasts.
#include <thread>
#include <vector>

#include "app/abpage.h"
#include "app/app.h"
#include "app/abpage.h"
#include "app/drivepage.h"
#include "app/listlogic.h"
#include "app/mailpane.h"
#include "app/settings.h"
#include "base/log.h"

namespace app {

namespace {

// One sidebar entry: label is the visible text, note is the page key passed to showPage, and an
// empty note stands for the inbox.
struct navItem {
  const char* label;
  const char* note;
};

// Sidebar order follows this array. The notes "ab", "drv" and "cfg" must match both the stack
// child names in buildUI and the modes switchFolder tests; "sent" and "drafts" go to the mail pane
// as folders.
constexpr navItem navItems[] = {
    {"📥 Posteingang", ""}, {"📤 Gesendet", "sent"}, {"📝 Entwürfe", "drafts"},
    {"📇 Adressbuch", "ab"}, {"🗂 Laufwerk", "drv"},  {"⚙ Einstellungen", "cfg"},
};

// Heap data for one sidebar button's click handler, freed by the destroy notify given in buildUI
// when the handler is disconnected.
struct navTarget {
  App* a;
  std::string note;
};

// Clicks that arrive after the window is gone are ignored; an empty note becomes "inbox", so the
// first row opens the inbox.
void onNavClicked(GtkButton*, gpointer data) {
  auto* t = static_cast<navTarget*>(data);
  if (!t->a->win) return;
  t->a->showPage(t->note.empty() ? "inbox" : t->note);
}

// Only the help window's listing: the real bindings are the accels table in installShortcuts and
// the mail pane's Delete, so a changed key must be edited in both places.
constexpr const char* kShortcutsUI = R"(<interface>
  <object class="GtkShortcutsWindow" id="shortcuts">
    <property name="modal">1</property>
    <child>
      <object class="GtkShortcutsSection">
        <property name="section-name">main</property>
        <child>
          <object class="GtkShortcutsGroup">
            <property name="title">Mails</property>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Neue Mail schreiben</property>
              <property name="accelerator">&lt;Control&gt;n</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Senden (im Schreiben-Dialog)</property>
              <property name="accelerator">&lt;Control&gt;Return</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Antworten</property>
              <property name="accelerator">&lt;Control&gt;r</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Weiterleiten</property>
              <property name="accelerator">&lt;Control&gt;&lt;Shift&gt;f</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Als ungelesen / gelesen markieren</property>
              <property name="accelerator">&lt;Control&gt;u</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Im Ordner suchen</property>
              <property name="accelerator">&lt;Control&gt;f</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Geöffnete Mail löschen</property>
              <property name="accelerator">Delete</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Löschen rückgängig machen</property>
              <property name="accelerator">&lt;Control&gt;z</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Jetzt abrufen</property>
              <property name="accelerator">F5</property>
            </object></child>
          </object>
        </child>
        <child>
          <object class="GtkShortcutsGroup">
            <property name="title">Allgemein</property>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Dialog schließen</property>
              <property name="accelerator">Escape</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Tastenkürzel anzeigen</property>
              <property name="accelerator">&lt;Control&gt;question</property>
            </object></child>
            <child><object class="GtkShortcutsShortcut">
              <property name="title">Beenden</property>
              <property name="accelerator">&lt;Control&gt;q</property>
            </object></child>
          </object>
        </child>
      </object>
    </child>
  </object>
</interface>)";

// Builds a new modal window from the markup on every call, attached to the main window; the
// builder is released once the window is presented.
void showShortcuts(App* a) {
  if (!a->win) return;
  GtkBuilder* b = gtk_builder_new_from_string(kShortcutsUI, -1);
  auto* w = GTK_WINDOW(gtk_builder_get_object(b, "shortcuts"));
  gtk_window_set_title(w, "Tastenkürzel");
  gtk_window_set_transient_for(w, a->win);
  gtk_window_present(w);
  g_object_unref(b);
}

// An action whose handler gets the App.
struct boundAction {
  // Raw pointer: the App must outlive every action map the action is added to.
  App* a;
  void (*fn)(App*);
};

// Registers a parameterless action whose activate handler calls fn(a). The boundAction lives on
// the heap and is deleted by the closure's destroy notify; the map holds its own reference to the
// action, so the local one is dropped after adding.
void addAction(GActionMap* map, const char* name, App* a, void (*fn)(App*)) {
  GSimpleAction* act = g_simple_action_new(name, nullptr);
  // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK.
  g_signal_connect_data(act, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                          auto* b = static_cast<boundAction*>(p);
                          b->fn(b->a);
                        }),
                        new boundAction{a, fn}, [](gpointer p, GClosure*) { delete static_cast<boundAction*>(p); },
                        GConnectFlags(0));
  g_action_map_add_action(map, G_ACTION(act));
  g_object_unref(act);
}

// The keyboard: application-wide actions with accelerators. Delete is bound by
// the mail pane where the mails are, so it never eats a key pressed in an entry.
void installShortcuts(GtkApplication* ga, App* a) {
  // Actions on the application get the "app." prefix; those added to the window below get "win.".
  addAction(G_ACTION_MAP(ga), "compose", a, [](App* a) { a->compose(std::nullopt); });
  // The same path as the window's close button: the shutdown handler runs.
  addAction(G_ACTION_MAP(ga), "quit", a, [](App* a) {
    if (a->win) gtk_window_close(a->win);
  });
  addAction(G_ACTION_MAP(ga), "shortcuts", a, showShortcuts);
  // The window is itself an action map, so win must already exist; buildUI calls this only after
  // creating the window and the mail pane.
  GActionMap* win = G_ACTION_MAP(a->win);
  addAction(win, "reply", a, [](App* a) { a->mailPane->reply(); });
  addAction(win, "forward", a, [](App* a) { a->mailPane->forward(); });
  addAction(win, "toggle-read", a, [](App* a) { a->mailPane->toggleRead(); });
  addAction(win, "delete", a, [](App* a) { a->mailPane->deleteOpen(); });
  addAction(win, "undo", a, [](App* a) { a->mailPane->undoDelete(); });
  // The search bar lives in the mail pane, so from the address book, drive or settings page it
  // first switches to the inbox, which makes the bar open on a visible folder.
  addAction(win, "search", a, [](App* a) {
    std::string mode;
    {
      // folderMode is written under mu in switchFolder, so it is read under the same lock.
      std::scoped_lock lock(a->mu);
      mode = a->folderMode;
    }
    if (mode != "inbox" && mode != "sent" && mode != "drafts") a->showPage("inbox");
    a->mailPane->openSearch();
  });
  // The status text changes at once; the sync loop sees the flag within one of its short wait
  // steps and polls.
  addAction(win, "refresh", a, [](App* a) {
    a->setStatus("rufe ab…");
    a->refreshNow();
  });

  // keys must end in nullptr, because gtk_application_set_accels_for_action takes a
  // NULL-terminated list.
  struct accel {
    const char* action;
    std::vector<const char*> keys;
  };
  const accel accels[] = {
      {"app.compose", {"<Control>n", nullptr}},
      {"app.quit", {"<Control>q", nullptr}},
      {"app.shortcuts", {"<Control>question", "<Control><Shift>question", nullptr}},
      {"win.reply", {"<Control>r", nullptr}},
      {"win.forward", {"<Control><Shift>f", nullptr}},
      {"win.toggle-read", {"<Control>u", nullptr}},
      {"win.search", {"<Control>f", nullptr}},
      {"win.refresh", {"F5", nullptr}},
      {"win.undo", {"<Control>z", nullptr}},
  };
  // Replaces any accelerators already set for each action with this list.
  for (const auto& ac : accels) gtk_application_set_accels_for_action(ga, ac.action, ac.keys.data());
}

}  // namespace

// Does nothing before the window and overlay exist or after the window is gone.
void App::toast(const std::string& msg) {
  if (!win || !toastOverlay) return;
  // Toast titles are Pango markup; error texts may carry "<" or "&".
  char* escaped = g_markup_escape_text(msg.c_str(), -1);
  adw_toast_overlay_add_toast(toastOverlay, adw_toast_new(escaped));
  g_free(escaped);
}

// The sync loop and push threads reach this only through postToMain; before buildUI or after the
// window is gone the text is dropped.
void App::setStatus(const std::string& text) {
  if (!win || !statusLabel) return;
  // Status texts carry relay error bodies and names from the state document.
  gtk_label_set_text(GTK_LABEL(statusLabel), base::escapeControls(text).c_str());
}

// Runs once, guarded by win. Widgets and pages come first, then the close handler and shortcuts,
// then the first page, and the sync thread starts last, so its posted status and model updates
// find the labels and pages in place.
void App::buildUI(GtkApplication* a) {
  if (win) return;
  // The window follows the desktop's light or dark preference; the reader's page
  // keeps its own light colours.
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
  // win is set early; most methods return at once while it is null.
  win = GTK_WINDOW(adw_application_window_new(a));
  gtk_window_set_title(win, "corvex");
  gtk_window_set_default_size(win, 1200, 760);
  gtk_widget_set_size_request(GTK_WIDGET(win), 800, 600);

  GtkWidget* tv = compat::toolbarViewNew();
  GtkWidget* header = adw_header_bar_new();
  // cfg must be set here: the subtitle shows the account name.
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new("corvex", cfg->Name.c_str()));

  // The placeholder stays until applyUI writes the balance after a successful poll.
  balanceLabel = newLabel("Guthaben: …", {"dim-label", "caption"});
  adw_header_bar_pack_end(ADW_HEADER_BAR(header), balanceLabel);

  GtkWidget* composeBtn = gtk_button_new_with_label("✏️ Schreiben");
  gtk_widget_add_css_class(composeBtn, "suggested-action");
  gtk_widget_set_tooltip_text(composeBtn, "Neue Mail (Strg+N)");
  g_signal_connect(composeBtn, "clicked", G_CALLBACK(+[](GtkButton*, gpointer p) {
                     static_cast<App*>(p)->compose(std::nullopt);
                   }),
                   this);
  adw_header_bar_pack_start(ADW_HEADER_BAR(header), composeBtn);
  compat::toolbarViewAddTopBar(tv, header);

  // Stays until the first poll result or failure replaces it.
  statusLabel = newLabel("verbinde…", {"dim-label", "caption"});
  gtk_label_set_xalign(GTK_LABEL(statusLabel), 0);
  gtk_widget_set_margin_start(statusLabel, 10);
  gtk_widget_set_margin_end(statusLabel, 10);
  gtk_widget_set_margin_top(statusLabel, 4);
  gtk_widget_set_margin_bottom(statusLabel, 4);
  compat::toolbarViewAddBottomBar(tv, statusLabel);

  GtkWidget* sidebar = gtk_list_box_new();
  gtk_list_box_set_selection_mode(GTK_LIST_BOX(sidebar), GTK_SELECTION_NONE);
  gtk_widget_add_css_class(sidebar, "navigation-sidebar");
  gtk_widget_set_size_request(sidebar, 180, -1);
  for (const auto& item : navItems) {
    GtkWidget* b = gtk_button_new();
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* label = newLabel(item.label);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_hexpand(label, TRUE);
    gtk_box_append(GTK_BOX(row), label);
    gtk_button_set_child(GTK_BUTTON(b), row);
    gtk_button_set_has_frame(GTK_BUTTON(b), FALSE);
    // The button's child is a box, so the accessible name is set explicitly from the label text.
    gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, item.label, -1);
    // Copied, because the navTarget built below owns its own string.
    const std::string note = item.note;
    // Only the inbox row gets the unread badge that updateUnread fills in.
    if (note.empty()) {
      // The inbox's unread count, hidden while there is none.
      inboxCount = gtk_label_new("");
      gtk_widget_add_css_class(inboxCount, "caption-heading");
      gtk_widget_add_css_class(inboxCount, "accent");
      gtk_widget_set_visible(inboxCount, FALSE);
      gtk_box_append(GTK_BOX(row), inboxCount);
    }
    // The three mail-folder rows are styled apart from the other pages.
    if (note.empty() || note == "sent" || note == "drafts") gtk_widget_add_css_class(b, "accent");
    g_signal_connect_data(b, "clicked", G_CALLBACK(onNavClicked), new navTarget{this, note},
                          [](gpointer p, GClosure*) { delete static_cast<navTarget*>(p); }, GConnectFlags(0));
    gtk_list_box_append(GTK_LIST_BOX(sidebar), b);
  }
  GtkWidget* sideScroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(sideScroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(sideScroll), sidebar);

  // The mail pane is created before the stack that holds its widget; its reader's DOM check hook
  // runs against the reader's own view.
  mailPane = std::make_unique<MailPane>(*this);
  mailPane->reader().onDOMCheck = [this] { runDOMCheck(mailPane->reader().view()); };

  // Child names "mail", "ab", "drv" and "cfg" are what switchFolder selects; inbox, sent and
  // drafts all share the "mail" child.
  stack = GTK_STACK(gtk_stack_new());
  gtk_stack_add_titled(stack, mailPane->widget(), "mail", "Mail");
  contactsPage = std::make_shared<ContactsPage>(*this);
  gtk_stack_add_titled(stack, contactsPage->widget(), "ab", "Kontakte");
  drvPage = std::make_shared<DrivePage>(*this);
  gtk_stack_add_titled(stack, drvPage->widget(), "drv", "Laufwerk");
  settingsPage = std::make_shared<SettingsPage>(*this);
  gtk_stack_add_titled(stack, settingsPage->widget(), "cfg", "Einstellungen");
  gtk_widget_set_hexpand(GTK_WIDGET(stack), TRUE);
  // Each page asks for its own minimum size only: a wide page must not force
  // every other one (and the window) wider.
  gtk_stack_set_hhomogeneous(stack, FALSE);
  gtk_stack_set_vhomogeneous(stack, FALSE);

  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_append(GTK_BOX(body), sideScroll);
  gtk_box_append(GTK_BOX(body), gtk_separator_new(GTK_ORIENTATION_VERTICAL));
  gtk_box_append(GTK_BOX(body), GTK_WIDGET(stack));

  // The overlay wraps only the sidebar and pages, so toasts float over them but not over the
  // header or status line.
  toastOverlay = ADW_TOAST_OVERLAY(adw_toast_overlay_new());
  adw_toast_overlay_set_child(toastOverlay, body);
  compat::toolbarViewSetContent(tv, GTK_WIDGET(toastOverlay));
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(win), tv);

  // Returning TRUE stops the close; onCloseRequest decides whether the window may close now.
  g_signal_connect(win, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer p) -> gboolean {
                     return static_cast<App*>(p)->onCloseRequest() ? TRUE : FALSE;
                   }),
                   this);
  // Needs win, because the window-level actions are added to it.
  installShortcuts(a, this);
  // Selects a folder before the window is first shown.
  showPage("inbox");
  gtk_window_present(win);

  // Detached: the thread runs until the quit context ends the sync loop.
  std::thread([this] { syncLoop(); }).detach();
  base::logf("UI steht (1200x760), sync-loop gestartet");
}

// The push is scheduled first, and schedulePush writes the change to the local copy before the
// pages rebuild.
void App::documentChanged() {
  schedulePush();
  modelChanged();
}

// The pages rebuild first, so updateUnread reads the mail pane's count after its rebuild.
void App::modelChanged() {
  if (!win) return;
  if (mailPane) mailPane->modelChanged();
  for (Page* p : std::initializer_list<Page*>{contactsPage.get(), drvPage.get(), settingsPage.get()})
    if (p) p->modelChanged();
  updateUnread();
}

// For example n = 3 gives the title "corvex (3)", a visible badge "3" and the description "3
// ungelesene Mails"; n = 0 gives "corvex", a hidden badge and "0 ungelesene Mails".
void App::updateUnread() {
  if (!win || !mailPane) return;
  const std::size_t n = mailPane->unread();
  const std::string title = n > 0 ? "corvex (" + std::to_string(n) + ")" : std::string("corvex");
  gtk_window_set_title(win, title.c_str());
  if (inboxCount) {
    gtk_label_set_text(GTK_LABEL(inboxCount), std::to_string(n).c_str());
    gtk_widget_set_visible(inboxCount, n > 0);
    // The description goes on the enclosing sidebar button, which screen readers announce, rather
    // than on the badge label.
    if (GtkWidget* b = gtk_widget_get_ancestor(inboxCount, GTK_TYPE_BUTTON)) {
      const std::string spoken = n == 1 ? "1 ungelesene Mail" : std::to_string(n) + " ungelesene Mails";
      gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, spoken.c_str(), -1);
    }
  }
}

void App::finishPages() {
  if (mailPane) mailPane->finish();
}

// A null seed opens a blank mail; without a window the call is ignored.
void App::compose(const std::optional<composeSeed>& seed) {
  if (win) showComposeDialog(win, this, seed);
}

// Every page change goes through switchFolder; "mail" is treated as the inbox.
void App::showPage(const std::string& name) {
  if (!win || !stack) return;
  switchFolder(name == "mail" ? "inbox" : name);
}

// Switches to the inbox first, also from another page, so the opened mail is visible.
void App::openMailByID(const std::string& msgID) {
  if (!win || !mailPane) return;
  switchFolder("inbox");
  mailPane->openByID(msgID);
}

// Exactly one of undo or done runs: the button sets undone and runs undo, and the later dismissal
// then skips done; a 6-second timeout or closing without the button runs done. Without a window
// done runs at once, so the deferred action is not lost.
void App::toastUndo(const std::string& msg, std::function<void()> undo, std::function<void()> done) {
  struct pending {
    std::function<void()> undo, done;
    bool undone = false;
  };
  if (!win || !toastOverlay) {
    if (done) done();
    return;
  }
  char* escaped = g_markup_escape_text(msg.c_str(), -1);
  AdwToast* t = adw_toast_new(escaped);
  g_free(escaped);
  adw_toast_set_button_label(t, "Rückgängig");
  adw_toast_set_timeout(t, 6);
  // Freed by the destroy notify on the dismissed handler; the button-clicked handler uses it
  // without owning it.
  auto* p = new pending{std::move(undo), std::move(done)};
  g_signal_connect(t, "button-clicked", G_CALLBACK(+[](AdwToast*, gpointer d) {
                     auto* p = static_cast<pending*>(d);
                     p->undone = true;
                     if (p->undo) p->undo();
                   }),
                   p);
  g_signal_connect_data(t, "dismissed", G_CALLBACK(+[](AdwToast*, gpointer d) {
                          auto* p = static_cast<pending*>(d);
                          if (!p->undone && p->done) p->done();
                          // Cleared so that a second dismissed emission does nothing.
                          p->done = nullptr;
                        }),
                        p, [](gpointer d, GClosure*) { delete static_cast<pending*>(d); }, GConnectFlags(0));
  adw_toast_overlay_add_toast(toastOverlay, t);
}

// For example Pubkey "abc" with ID "pk:abc" goes to editSender("abc"); any other ID, or an empty
// key, opens the form filled with c.
void App::editContact(const core::Contact& c) {
  if (!win || !contactsPage) return;
  // A sender taken over from a mail: the contact that already holds the key,
  // however it was typed, else a new one.
  if (!c.Pubkey.empty() && c.ID == "pk:" + c.Pubkey)
    contactsPage->editSender(c.Pubkey);
  else
    contactsPage->showForm(c);
}

// poll reads this under mu: a default time point or one at least 60 s old gives the 60 s interval,
// a recent one the 10 s interval.
void App::noteInteraction() {
  std::scoped_lock lock(mu);
  lastInteraction = std::chrono::steady_clock::now();
}

// The shell's page switch: the mail folders are the mail pane's; the address
// book, the drive and the settings are pages of their own.
void App::switchFolder(const std::string& mode) {
  // folderMode is written even for the non-mail pages, so the search action can tell it is not on
  // a folder.
  if (!stack) return;
  {
    std::scoped_lock lock(mu);
    folderMode = mode;
  }
  // For example "drv" picks the drive page; "sent" finds no page and falls through to the mail
  // pane with the folder "sent".
  Page* page = mode == "ab" ? static_cast<Page*>(contactsPage.get())
               : mode == "drv" ? static_cast<Page*>(drvPage.get())
               : mode == "cfg" ? static_cast<Page*>(settingsPage.get())
                               : nullptr;
  if (page) {
    gtk_stack_set_visible_child_name(stack, mode.c_str());
    page->shown();
    return;
  }
  gtk_stack_set_visible_child_name(stack, "mail");
  // mailPane must exist here; buildUI creates it before the first showPage.
  mailPane->setFolder(mode);
  mailPane->shown();
}

}  // namespace app
