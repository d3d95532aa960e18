// The main window: header bar, sidebar, the folder list, the page stack with the
// reader, the status line and toasts.
#include <thread>
#include <vector>

#include "app/abpage.h"
#include "app/app.h"
#include "app/settings.h"
#include "base/log.h"

namespace app {

namespace {

struct navItem {
  const char* label;
  const char* note;
};

constexpr navItem navItems[] = {
    {"📥 Posteingang", ""}, {"📤 Gesendet", "sent"}, {"📝 Entwürfe", "drafts"},
    {"📇 Adressbuch", "ab"}, {"🗂 Laufwerk", "drv"},  {"⚙ Einstellungen", "cfg"},
};

void onNavClicked(GtkButton*, gpointer note) {
  if (!ui || !ui->win) return;
  const std::string n = static_cast<const char*>(note);
  if (n == "cfg") {
    gtk_stack_set_visible_child_name(ui->stack, "cfg");
    return;
  }
  ui->switchFolder(n.empty() ? "inbox" : n);
}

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
              <property name="title">Geöffnete Mail löschen</property>
              <property name="accelerator">Delete</property>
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

void showShortcuts() {
  if (!ui || !ui->win) return;
  GtkBuilder* b = gtk_builder_new_from_string(kShortcutsUI, -1);
  auto* w = GTK_WINDOW(gtk_builder_get_object(b, "shortcuts"));
  gtk_window_set_title(w, "Tastenkürzel");
  gtk_window_set_transient_for(w, ui->win);
  gtk_window_present(w);
  g_object_unref(b);
}

void addAction(GActionMap* map, const char* name, void (*fn)()) {
  GSimpleAction* act = g_simple_action_new(name, nullptr);
  g_signal_connect(act, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer fn) {
                     reinterpret_cast<void (*)()>(fn)();
                   }),
                   reinterpret_cast<gpointer>(fn));
  g_action_map_add_action(map, G_ACTION(act));
  g_object_unref(act);
}

// The keyboard: application-wide actions with accelerators, and Delete only
// where the mails are, so it never eats a key pressed in an entry.
void installShortcuts(GtkApplication* a, GtkWindow* win, std::initializer_list<GtkWidget*> deleteScope) {
  addAction(G_ACTION_MAP(a), "compose", [] {
    if (ui && ui->win) showComposeDialog(ui->win, ui, std::nullopt);
  });
  // The same path as the window's close button: the shutdown handler runs.
  addAction(G_ACTION_MAP(a), "quit", [] {
    if (ui && ui->win) gtk_window_close(ui->win);
  });
  addAction(G_ACTION_MAP(a), "shortcuts", showShortcuts);
  addAction(G_ACTION_MAP(win), "reply", [] {
    if (ui) ui->handleReply();
  });
  addAction(G_ACTION_MAP(win), "delete", [] {
    if (ui) ui->handleDelete();
  });
  addAction(G_ACTION_MAP(win), "refresh", [] {
    if (!ui) return;
    ui->setStatus("rufe ab…");
    ui->refreshNow();
  });

  struct accel {
    const char* action;
    std::vector<const char*> keys;
  };
  const accel accels[] = {
      {"app.compose", {"<Control>n", nullptr}},
      {"app.quit", {"<Control>q", nullptr}},
      {"app.shortcuts", {"<Control>question", "<Control><Shift>question", nullptr}},
      {"win.reply", {"<Control>r", nullptr}},
      {"win.refresh", {"F5", nullptr}},
  };
  for (const auto& ac : accels) gtk_application_set_accels_for_action(a, ac.action, ac.keys.data());

  for (GtkWidget* w : deleteScope) {
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_LOCAL);
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Delete, GdkModifierType(0)), gtk_named_action_new("win.delete")));
    gtk_widget_add_controller(w, keys);
  }
}


}  // namespace

void App::toast(const std::string& msg) {
  if (!win || !toastOverlay) return;
  // Toast titles are Pango markup; error texts may carry "<" or "&".
  char* escaped = g_markup_escape_text(msg.c_str(), -1);
  adw_toast_overlay_add_toast(toastOverlay, adw_toast_new(escaped));
  g_free(escaped);
}

void App::setStatus(const std::string& text) {
  if (!win || !statusLabel) return;
  // Status texts carry relay error bodies and names from the state document.
  gtk_label_set_text(GTK_LABEL(statusLabel), base::escapeControls(text).c_str());
}

void App::buildUI(GtkApplication* a) {
  if (win) return;
  // The window follows the desktop's light or dark preference; the reader's page
  // keeps its own light colours.
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(), ADW_COLOR_SCHEME_DEFAULT);
  win = GTK_WINDOW(adw_application_window_new(a));
  gtk_window_set_title(win, "corvex");
  gtk_window_set_default_size(win, 1200, 760);

  GtkWidget* tv = compat::toolbarViewNew();
  GtkWidget* header = adw_header_bar_new();
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), adw_window_title_new("corvex", cfg->Name.c_str()));

  balanceLabel = newLabel("Guthaben: …", {"dim-label", "caption"});
  adw_header_bar_pack_end(ADW_HEADER_BAR(header), balanceLabel);

  GtkWidget* compose = gtk_button_new_with_label("✏️ Schreiben");
  gtk_widget_add_css_class(compose, "suggested-action");
  gtk_widget_set_tooltip_text(compose, "Neue Mail (Strg+N)");
  g_signal_connect(compose, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                     if (ui && ui->win) showComposeDialog(ui->win, ui, std::nullopt);
                   }),
                   nullptr);
  adw_header_bar_pack_start(ADW_HEADER_BAR(header), compose);
  compat::toolbarViewAddTopBar(tv, header);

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
  gtk_widget_set_size_request(sidebar, 220, -1);
  gtk_widget_set_valign(sidebar, GTK_ALIGN_START);
  for (const auto& item : navItems) {
    GtkWidget* b = gtk_button_new_with_label(item.label);
    gtk_button_set_has_frame(GTK_BUTTON(b), FALSE);
    const std::string note = item.note;
    if (note.empty() || note == "sent" || note == "drafts") gtk_widget_add_css_class(b, "accent");
    g_signal_connect(b, "clicked", G_CALLBACK(onNavClicked), const_cast<char*>(item.note));
    gtk_list_box_append(GTK_LIST_BOX(sidebar), b);
  }

  listModel = gtk_string_list_new(nullptr);
  sel = gtk_single_selection_new(G_LIST_MODEL(listModel));
  gtk_single_selection_set_autoselect(sel, FALSE);
  gtk_single_selection_set_can_unselect(sel, TRUE);
  GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
  g_signal_connect(factory, "setup", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer) {
                     if (ui) ui->rowSetup(item);
                   }),
                   nullptr);
  g_signal_connect(factory, "bind", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer) {
                     if (ui) ui->rowBind(item);
                   }),
                   nullptr);
  g_signal_connect(factory, "teardown", G_CALLBACK(+[](GtkListItemFactory*, GtkListItem* item, gpointer) {
                     if (ui) ui->rowTeardown(item);
                   }),
                   nullptr);
  // The list view takes the selection model and the factory.
  listView = gtk_list_view_new(GTK_SELECTION_MODEL(g_object_ref(sel)), factory);
  gtk_list_view_set_show_separators(GTK_LIST_VIEW(listView), TRUE);
  // Not single-click-activate: with it GTK selects the row under the pointer on
  // hover, and a selection opens the row (a mail marked read, a draft's
  // compose dialog, a drive folder entered) without any click. A click or the
  // keyboard selects and so opens; Enter and a double click activate.
  gtk_list_view_set_single_click_activate(GTK_LIST_VIEW(listView), FALSE);
  g_signal_connect(listView, "activate", G_CALLBACK(+[](GtkListView*, guint pos, gpointer) {
                     if (!ui) return;
                     {
                       std::scoped_lock lock(ui->mu);
                       ui->lastInteraction = std::chrono::steady_clock::now();
                     }
                     ui->openMail(pos);
                   }),
                   nullptr);
  g_signal_connect(sel, "selection-changed", G_CALLBACK(+[](GtkSelectionModel*, guint, guint n, gpointer) {
                     if (ui && n > 0) ui->rowSelected();
                   }),
                   nullptr);

  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_widget_set_size_request(scroll, 360, -1);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroll, TRUE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), listView);
  GtkWidget* left = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_append(GTK_BOX(left), sidebar);
  gtk_box_append(GTK_BOX(left), scroll);

  reader = newReader();
  // The reader stays a light page under a dark desktop style, also where a
  // page leaves its background transparent.
  const GdkRGBA white{1, 1, 1, 1};
  webkit_web_view_set_background_color(reader, &white);
  gtk_widget_set_hexpand(GTK_WIDGET(reader), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(reader), TRUE);

  GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_margin_start(actions, 10);
  gtk_widget_set_margin_top(actions, 6);
  gtk_widget_set_margin_bottom(actions, 2);
  replyBtn = gtk_button_new_with_label("↩ Antworten");
  deleteBtn = gtk_button_new_with_label("🗑 Löschen");
  gtk_widget_add_css_class(deleteBtn, "destructive-action");
  abImportBtn = gtk_button_new_with_label("👤→📇");
  gtk_widget_set_tooltip_text(abImportBtn, "Absender ins Adressbuch übernehmen");
  gtk_accessible_update_property(GTK_ACCESSIBLE(abImportBtn), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 "Absender ins Adressbuch übernehmen", -1);
  gtk_widget_set_tooltip_text(replyBtn, "Antworten (Strg+R)");
  gtk_widget_set_tooltip_text(deleteBtn, "Löschen (Entf)");
  for (GtkWidget* b : {replyBtn, deleteBtn, abImportBtn}) {
    gtk_widget_set_sensitive(b, FALSE);
    gtk_box_append(GTK_BOX(actions), b);
  }
  g_signal_connect(replyBtn, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                     if (ui) ui->handleReply();
                   }),
                   nullptr);
  g_signal_connect(deleteBtn, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                     if (ui) ui->handleDelete();
                   }),
                   nullptr);
  g_signal_connect(abImportBtn, "clicked", G_CALLBACK(+[](GtkButton*, gpointer) {
                     if (ui) ui->importSenderContact();
                   }),
                   nullptr);
  GtkWidget* mailPage = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(mailPage), actions);
  gtk_box_append(GTK_BOX(mailPage), GTK_WIDGET(reader));

  stack = GTK_STACK(gtk_stack_new());
  gtk_stack_add_titled(stack, mailPage, "mail", "Mail");
  contactsPage = std::make_shared<ContactsPage>(*this);
  settingsPage = std::make_shared<SettingsPage>(*this);
  gtk_stack_add_titled(stack, contactsPage->widget(), "ab", "Kontakte");
  gtk_stack_add_titled(stack, buildDrvPage(), "drv", "Laufwerk");
  gtk_stack_add_titled(stack, settingsPage->widget(), "cfg", "Einstellungen");

  GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_paned_set_start_child(GTK_PANED(paned), left);
  gtk_paned_set_end_child(GTK_PANED(paned), GTK_WIDGET(stack));
  gtk_paned_set_position(GTK_PANED(paned), 580);
  gtk_paned_set_resize_start_child(GTK_PANED(paned), FALSE);
  gtk_paned_set_shrink_start_child(GTK_PANED(paned), FALSE);
  gtk_paned_set_resize_end_child(GTK_PANED(paned), TRUE);

  toastOverlay = ADW_TOAST_OVERLAY(adw_toast_overlay_new());
  adw_toast_overlay_set_child(toastOverlay, paned);
  compat::toolbarViewSetContent(tv, GTK_WIDGET(toastOverlay));
  adw_application_window_set_content(ADW_APPLICATION_WINDOW(win), tv);

  g_signal_connect(win, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer) -> gboolean {
                     return ui && ui->onCloseRequest() ? TRUE : FALSE;
                   }),
                   nullptr);
  installShortcuts(a, win, {scroll, mailPage});
  setReaderActions(false);
  gtk_window_present(win);

  std::thread([this] { syncLoop(); }).detach();
  base::logf("UI steht (1200x760), sync-loop gestartet");
}

void App::documentChanged() {
  schedulePush();
  modelChanged();
}

void App::modelChanged() {
  if (!win) return;
  refreshRows();
  for (Page* p : std::initializer_list<Page*>{contactsPage.get(), settingsPage.get()})
    if (p) p->modelChanged();
}

void App::compose(const std::optional<composeSeed>& seed) {
  if (win) showComposeDialog(win, this, seed);
}

void App::showPage(const std::string& name) {
  if (!win || !stack) return;
  if (name == "cfg")
    gtk_stack_set_visible_child_name(stack, "cfg");
  else
    switchFolder(name == "mail" ? "inbox" : name);
}

void App::openMailByID(const std::string& msgID) {
  if (!win) return;
  switchFolder("inbox");
  std::optional<guint> pos;
  {
    std::scoped_lock lock(mu);
    auto shown = inboxShown();
    for (std::size_t i = 0; i < shown.size(); ++i)
      if (shown[i]->MsgID == msgID) pos = static_cast<guint>(i);
  }
  if (!pos) return;
  gtk_single_selection_set_selected(sel, *pos);
  openMail(*pos);
}

}  // namespace app
