// The main window: header bar, sidebar, the folder list, the page stack with the
// reader, the status line and toasts.
#include <thread>

#include "app/app.h"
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
  gtk_label_set_text(GTK_LABEL(statusLabel), text.c_str());
}

void App::buildUI(GtkApplication* a) {
  if (win) return;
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
  gtk_list_view_set_single_click_activate(GTK_LIST_VIEW(listView), TRUE);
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
  gtk_stack_add_titled(stack, buildAbPage(), "ab", "Kontakte");
  gtk_stack_add_titled(stack, buildDrvPage(), "drv", "Laufwerk");
  gtk_stack_add_titled(stack, buildSettingsPage(), "cfg", "Einstellungen");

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
  gtk_window_present(win);

  std::thread([this] { syncLoop(); }).detach();
  base::logf("UI steht (1200x760), sync-loop gestartet");
}

}  // namespace app
