// The dialogs in real windows (run under Xvfb): the closing rules of the dialog
// stand-in, promptText's once-only answer, confirm, the form dialog, the
// passphrase dialog and the compose dialog against a scripted relay.
#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/abpage.h"
#include "app/app.h"
#include "app/settings.h"
#include "app/attachments.h"
#include "app/compat/compat.h"
#include "app/compose.h"
#include "app/dialogs.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/secure.h"
#include "core/chunks.h"
#include "core/config.h"
#include "core/send.h"
#include "cx1/crypto.h"
#include "tests/core/relay_fakes.h"
#include "tests/testdata.h"

namespace {

using namespace std::chrono_literals;

// Runs the main loop until cond holds or the bound passes (a bound, not a
// timing check: every caller asserts cond afterwards).
bool spinUntil(const std::function<bool()>& cond, std::chrono::milliseconds bound = 10s) {
  // The deadline is fixed once, before the first check, and cond is tested before the deadline on
  // each pass, so a condition that turns true exactly at the bound still yields true. A false
  // result only reports the timeout; each caller decides whether that fails the test.
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // A non-blocking iteration returns FALSE when nothing was ready to dispatch; the 2 ms sleep
    // then keeps the loop from spinning hot while a worker thread, such as the key unwrap or a
    // relay request, has not yet posted its result.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}
void spinIdle() {
  // Fifty non-blocking iterations drain what is already queued, such as idle callbacks and close
  // or destroy handlers, without waiting on any condition; each returns at once when nothing is
  // pending.
  for (int i = 0; i < 50; i++) g_main_context_iteration(nullptr, FALSE);
}

GtkWindow* toplevelTitled(const std::string& title) {
  // The title must match and the window must be visible, so a dialog that is hidden but not yet
  // finalized already counts as gone; callers poll this both to wait for a window and to wait for
  // it to disappear.
  GListModel* list = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(list); i++) {
    auto* w = GTK_WINDOW(g_list_model_get_item(list, i));
    // g_list_model_get_item hands out a new reference; dropping it at once leaves the window held
    // by GTK's toplevel list for the rest of this call.
    g_object_unref(w);
    const char* t = gtk_window_get_title(w);
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) return w;
  }
  return nullptr;
}

// This matches on type rather than title and returns the first visible message dialog, so the
// tests using it keep at most one such dialog open at a time.
AdwMessageDialog* messageDialog() {
  GListModel* list = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(list); i++) {
    auto* w = G_OBJECT(g_list_model_get_item(list, i));
    g_object_unref(w);
    if (ADW_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w))) return ADW_MESSAGE_DIALOG(w);
  }
  return nullptr;
}

void collect(GtkWidget* w, GType type, std::vector<GtkWidget*>& out) {
  // G_TYPE_CHECK_INSTANCE_TYPE also accepts subclasses. The walk visits a widget before its
  // children, depth first, so results come in widget-tree order; the toolbar test relies on that
  // order to read top, content and bottom.
  if (G_TYPE_CHECK_INSTANCE_TYPE(w, type)) out.push_back(w);
  for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c)) collect(c, type, out);
}
std::vector<GtkWidget*> all(GtkWindow* w, GType type) {
  std::vector<GtkWidget*> out;
  collect(GTK_WIDGET(w), type, out);
  return out;
}
GtkWidget* button(GtkWindow* w, const std::string& label) {
  // Returns the first button whose label equals label exactly, emoji included; buttons with no
  // label text give NULL from gtk_button_get_label and are skipped, and NULL comes back when none
  // matches.
  for (GtkWidget* b : all(w, GTK_TYPE_BUTTON)) {
    const char* l = gtk_button_get_label(GTK_BUTTON(b));
    if (l && label == l) return b;
  }
  return nullptr;
}
GtkWidget* labelWithClasses(GtkWindow* w, std::initializer_list<const char*> classes) {
  // A label qualifies only when it carries every listed class; with an empty list the first label
  // in tree order would match.
  for (GtkWidget* l : all(w, GTK_TYPE_LABEL)) {
    bool ok = true;
    for (const char* c : classes) ok = ok && gtk_widget_has_css_class(l, c);
    if (ok) return l;
  }
  return nullptr;
}
// gtk_label_get_text returns the shown text without markup; it is copied so the result outlives
// later changes to the label.
std::string labelText(GtkWidget* l) { return gtk_label_get_text(GTK_LABEL(l)); }

// A header bar whose title is `title` (with the window's close button).
bool hasHeaderBar(GtkWindow* w, const std::string& title) {
  // The title is matched first, then the window must contain exactly one header bar, so a second
  // nested header bar fails as well as none. Returns false when no window title matches.
  for (GtkWidget* t : all(w, ADW_TYPE_WINDOW_TITLE))
    if (title == adw_window_title_get_title(ADW_WINDOW_TITLE(t))) return all(w, ADW_TYPE_HEADER_BAR).size() == 1;
  return false;
}

// Escape is triggered by finding the window's own shortcut controllers and activating the action
// bound to a bare Escape keyval, not by synthesizing a key event. Only controllers attached to the
// window itself are searched.
void pressEscape(GtkWindow* w) {
  GtkShortcutTrigger* esc = gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0));
  // The observed controller list is owned by the caller, hence the unref after the loop; every
  // item taken from it or from a shortcut controller is a new reference released inside the loop.
  GListModel* ctrls = gtk_widget_observe_controllers(GTK_WIDGET(w));
  bool fired = false;
  for (guint i = 0; i < g_list_model_get_n_items(ctrls) && !fired; i++) {
    auto* c = G_OBJECT(g_list_model_get_item(ctrls, i));
    if (GTK_IS_SHORTCUT_CONTROLLER(c)) {
      for (guint j = 0; j < g_list_model_get_n_items(G_LIST_MODEL(c)) && !fired; j++) {
        auto* sc = GTK_SHORTCUT(g_list_model_get_item(G_LIST_MODEL(c), j));
        // Trigger equality includes modifiers, so a Ctrl+Escape binding would not count. The first
        // successful activation ends both loops.
        if (gtk_shortcut_trigger_equal(gtk_shortcut_get_trigger(sc), esc)) {
          fired = gtk_shortcut_action_activate(gtk_shortcut_get_action(sc), GTK_SHORTCUT_ACTION_EXCLUSIVE,
                                               GTK_WIDGET(w), nullptr);
        }
        g_object_unref(sc);
      }
    }
    g_object_unref(c);
  }
  g_object_unref(ctrls);
  g_object_unref(esc);
  // In a void helper a failing ASSERT records the failure and returns only from this function; the
  // calling test goes on.
  ASSERT_TRUE(fired) << "no Escape shortcut on the dialog";
}

// Captures log lines for the lifetime of the object.
struct LogCapture {
  // The sink can be called from worker threads, since the unwrap and send paths log there, so
  // every access to lines goes through m.
  std::mutex m;
  std::vector<std::string> lines;
  LogCapture() {
    // The lambda captures this, which is why the destructor must hand setLogSink something else
    // before the object goes away.
    base::setLogSink([this](std::string_view l) {
      std::lock_guard lock(m);
      lines.emplace_back(l);
    });
  }
  ~LogCapture() { base::setLogSink({}); }
  // A substring match, so callers can pass the start or any part of a log line; it takes the lock
  // because a worker may still be appending.
  bool has(const std::string& s) {
    std::lock_guard lock(m);
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

// A presented plain toplevel that serves as the transient parent for the dialogs under test.
struct Parent {
  GtkWindow* win = GTK_WINDOW(gtk_window_new());
  Parent() { gtk_window_present(win); }
  ~Parent() { destroy(); }
  // destroy may be called more than once: after the first call win is null and only the idle spin
  // runs again. The spin lets handlers set off by the destruction, such as a child dialog closing
  // with its parent, run before the test checks their effects.
  void destroy() {
    if (win) gtk_window_destroy(win);
    win = nullptr;
    spinIdle();
  }
};

// ---- the dialog stand-in ----

TEST(CompatDialog, ClosedRunsOnceWhicheverWayItCloses) {
  struct Case {
    const char* name;
    std::function<void(app::compat::Dialog*, Parent&)> close;
  } cases[] = {
      {"dialogClose twice", [](auto* d, Parent&) { app::compat::dialogClose(d); app::compat::dialogClose(d); }},
      {"window manager", [](auto* d, Parent&) { gtk_window_close(d->window); }},
      {"Escape", [](auto* d, Parent&) { pressEscape(d->window); }},
      {"parent destroyed", [](auto*, Parent& p) { p.destroy(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parent per case, so each dialog gets a live transient parent and nothing is left
    // over from the previous case.
    Parent parent;
    auto* d = app::compat::dialogNew("Stand-in", 300, 200);
    app::compat::dialogSetChild(d, gtk_label_new("Inhalt"));
    int closed = 0;
    app::compat::dialogOnClosed(d, [&] { closed++; });
    app::compat::dialogPresent(d, parent.win);
    ASSERT_TRUE(spinUntil([] { return toplevelTitled("Stand-in") != nullptr; }));
    GtkWindow* w = toplevelTitled("Stand-in");
    EXPECT_TRUE(gtk_window_get_modal(w));
    EXPECT_EQ(gtk_window_get_transient_for(w), parent.win);
    int dw = 0, dh = 0;
    gtk_window_get_default_size(w, &dw, &dh);
    EXPECT_EQ(dw, 300);
    EXPECT_EQ(dh, 200);

    c.close(d, parent);
    EXPECT_TRUE(spinUntil([] { return toplevelTitled("Stand-in") == nullptr; }));
    EXPECT_EQ(closed, 1);
    parent.destroy();
    // Checked again after the parent is gone: a closed dialog must not report a second close when
    // its former parent dies.
    EXPECT_EQ(closed, 1);
  }
}

TEST(CompatToolbarView, BarsAroundTheExpandingContent) {
  // The view is never put into a window, so its floating reference is sunk here and dropped at the
  // end, freeing it with its labels.
  GtkWidget* tv = app::compat::toolbarViewNew();
  g_object_ref_sink(tv);
  GtkWidget* top = gtk_label_new("oben");
  GtkWidget* bottom = gtk_label_new("unten");
  GtkWidget* first = gtk_label_new("erst");
  GtkWidget* content = gtk_label_new("mitte");
  // Order of the calls does not matter: bottom bar before content and a replaced content.
  app::compat::toolbarViewAddBottomBar(tv, bottom);
  app::compat::toolbarViewSetContent(tv, first);
  app::compat::toolbarViewSetContent(tv, content);
  app::compat::toolbarViewAddTopBar(tv, top);
  std::vector<std::string> order;
  std::vector<GtkWidget*> labels;
  collect(tv, GTK_TYPE_LABEL, labels);
  for (GtkWidget* l : labels) order.push_back(labelText(l));
  // "erst" is absent, so setting the content a second time removed the first content widget;
  // collect's tree order gives the visual order top, content, bottom.
  EXPECT_EQ(order, (std::vector<std::string>{"oben", "mitte", "unten"}));
  // The content is set to expand vertically, so it rather than the bars takes extra height.
  EXPECT_TRUE(gtk_widget_get_vexpand(content));
  g_object_unref(tv);
}

// ---- promptText ----

TEST(PromptText, EveryOutcomeDeliversExactlyOnce) {
  // Enter and OK deliver the edited "neu.txt", while every way of cancelling delivers an empty
  // string. got records every callback call, so the final comparison also catches a second
  // delivery.
  struct Case {
    const char* name;
    std::function<void(GtkWindow*, GtkWidget* entry, Parent&)> act;
    std::string want;
  } cases[] = {
      {"Enter", [](auto*, GtkWidget* e, Parent&) { g_signal_emit_by_name(e, "activate"); }, "neu.txt"},
      {"OK", [](GtkWindow* w, GtkWidget*, Parent&) { g_signal_emit_by_name(button(w, "OK"), "clicked"); }, "neu.txt"},
      {"Abbrechen", [](GtkWindow* w, GtkWidget*, Parent&) { g_signal_emit_by_name(button(w, "Abbrechen"), "clicked"); }, ""},
      {"Escape", [](GtkWindow* w, GtkWidget*, Parent&) { pressEscape(w); }, ""},
      {"window manager", [](GtkWindow* w, GtkWidget*, Parent&) { gtk_window_close(w); }, ""},
      {"main window gone", [](GtkWindow*, GtkWidget*, Parent& p) { p.destroy(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parent parent;
    app::App a;
    // promptText uses a.win as the dialog's parent.
    a.win = parent.win;
    std::vector<std::string> got;
    a.promptText("Umbenennen", "Neuer Name:", "alt.txt", [&](std::string s) { got.push_back(s); });
    ASSERT_TRUE(spinUntil([] { return toplevelTitled("Umbenennen") != nullptr; }));
    GtkWindow* w = toplevelTitled("Umbenennen");
    EXPECT_TRUE(hasHeaderBar(w, "Umbenennen"));
    auto entries = all(w, GTK_TYPE_ENTRY);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entries[0])), "alt.txt");
    // The text is edited before acting so accepting can be told apart from handing back the
    // initial "alt.txt".
    gtk_editable_set_text(GTK_EDITABLE(entries[0]), "neu.txt");

    c.act(w, entries[0], parent);
    EXPECT_TRUE(spinUntil([] { return toplevelTitled("Umbenennen") == nullptr; }));
    // a.win is cleared before the parent goes so the App keeps no pointer to a destroyed window;
    // comparing after the destruction lets a late second delivery set off by the parent dying show
    // up as a second element.
    a.win = nullptr;
    parent.destroy();
    EXPECT_EQ(got, std::vector<std::string>{c.want});
  }
}

// ---- confirm ----

TEST(Confirm, AnswersAndLiteralMessage) {
  struct Case {
    const char* name;
    std::function<void(AdwMessageDialog*)> act;
    bool want;
  } cases[] = {
      {"Okay", [](AdwMessageDialog* d) { g_signal_emit_by_name(button(GTK_WINDOW(d), "Okay"), "clicked"); }, true},
      {"Abbrechen", [](AdwMessageDialog* d) { g_signal_emit_by_name(button(GTK_WINDOW(d), "Abbrechen"), "clicked"); }, false},
      {"closed (Escape, window manager)", [](AdwMessageDialog* d) { gtk_window_close(GTK_WINDOW(d)); }, false},
  };
  // The message contains printf conversions (%s, %d, %%); finding it unchanged in the dialog shows
  // it is displayed as given and never used as a format string.
  const std::string msg = "„100% Rabatt %s.pdf“ wirklich löschen? %d %%";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parent parent;
    app::App a;
    a.win = parent.win;
    std::vector<bool> got;
    a.confirm(msg, [&](bool b) { got.push_back(b); });
    ASSERT_TRUE(spinUntil([] { return messageDialog() != nullptr; }));
    AdwMessageDialog* d = messageDialog();
    // Heading and body may each be NULL; joining both lets the check pass wherever the dialog
    // placed the message.
    std::string shown = std::string(adw_message_dialog_get_heading(d) ? adw_message_dialog_get_heading(d) : "") +
                        (adw_message_dialog_get_body(d) ? adw_message_dialog_get_body(d) : "");
    EXPECT_NE(shown.find(msg), std::string::npos) << shown;
    // Response "0" is Abbrechen and "1" is Okay, and "1" is also the default response.
    EXPECT_STREQ(adw_message_dialog_get_response_label(d, "0"), "Abbrechen");
    EXPECT_STREQ(adw_message_dialog_get_response_label(d, "1"), "Okay");
    EXPECT_STREQ(adw_message_dialog_get_default_response(d), "1");
    c.act(d);
    EXPECT_TRUE(spinUntil([] { return messageDialog() == nullptr; }));
    a.win = nullptr;
    parent.destroy();
    // Exactly one answer per case, checked after the parent has been destroyed.
    EXPECT_EQ(got, std::vector<bool>{c.want});
  }
}

// ---- form dialog ----

TEST(FormDialog, SaveRunsOnOkOrCloses) {
  {
    SCOPED_TRACE("no onOk: save closes");
    Parent parent;
    app::formDialog* fd = app::newFormDialog("Kontakt", 520, 600);
    // formRow returns the entry it adds, prefilled with the given value; the two rows give exactly
    // two entries.
    GtkWidget* name = fd->formRow("Name", "Alice");
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(name)), "Alice");
    fd->formRow("E-Mail", "");
    fd->present(parent.win);
    ASSERT_TRUE(spinUntil([] { return toplevelTitled("Kontakt") != nullptr; }));
    GtkWindow* w = toplevelTitled("Kontakt");
    EXPECT_EQ(all(w, GTK_TYPE_ENTRY).size(), 2u);
    g_signal_emit_by_name(button(w, "💾 Speichern"), "clicked");
    EXPECT_TRUE(spinUntil([] { return toplevelTitled("Kontakt") == nullptr; }));
  }
  {
    SCOPED_TRACE("onOk keeps the dialog until it closes it");
    Parent parent;
    app::formDialog* fd = app::newFormDialog("Kontakt", 520, 600);
    GtkWidget* name = fd->formRow("Name", "");
    int runs = 0;
    // With onOk set, the save button only runs the handler and leaves closing to it. This handler
    // refuses an empty name by writing to fd->status and returning, and otherwise closes through
    // dialogClose. fd and name are captured as pointers, runs by reference.
    fd->onOk = [&runs, fd, name] {
      runs++;
      std::string n = gtk_editable_get_text(GTK_EDITABLE(name));
      if (n.empty()) {
        gtk_label_set_text(GTK_LABEL(fd->status), "Name fehlt");
        return;
      }
      app::compat::dialogClose(fd->dialog);
    };
    fd->present(parent.win);
    ASSERT_TRUE(spinUntil([] { return toplevelTitled("Kontakt") != nullptr; }));
    GtkWindow* w = toplevelTitled("Kontakt");
    g_signal_emit_by_name(button(w, "💾 Speichern"), "clicked");
    // An idle spin, as there is nothing to wait for; the checks below show the first click ran the
    // handler once and left the window open.
    spinIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(labelText(fd->status), "Name fehlt");
    ASSERT_NE(toplevelTitled("Kontakt"), nullptr);
    gtk_editable_set_text(GTK_EDITABLE(name), "Bob");
    g_signal_emit_by_name(button(w, "💾 Speichern"), "clicked");
    EXPECT_TRUE(spinUntil([] { return toplevelTitled("Kontakt") == nullptr; }));
    // Two clicks, two runs: the refused click kept the dialog, the second closed it.
    EXPECT_EQ(runs, 2);
  }
}

// ---- passphrase dialog ----

const nlohmann::json& wrappedKey() {
  // Linear search of the manifest's key_files for the wrapped alice key; the result refers into
  // the manifest object, and a missing entry throws, failing the calling test.
  for (const auto& k : testdata::manifest()["key_files"])
    if (k["file"] == "keys/alice_v1.cxkey") return k;
  throw std::runtime_error("alice_v1.cxkey not in the manifest");
}

// A directory of the test's own, removed afterwards.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory; std::string::data()
    // is writable since C++17, so the template is passed straight in.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovra-login-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~ScratchDir() {
    // The error_code overload of remove_all does not throw, so a failed cleanup cannot throw out
    // of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// What the dialog handed over: the accepted passphrase, "<cancel>", or nothing.
std::optional<std::string> answerOf(app::App& a) {
  // waitFor(0s) polls without blocking. The three results keep apart no answer yet, a cancel, and
  // an accepted passphrase, which may be empty and then yields "" rather than "<cancel>". The
  // passphrase is copied by data and size.
  auto r = a.loginResult.waitFor(0s);
  if (!r) return std::nullopt;
  if (!r->accepted) return "<cancel>";
  return std::string(r->passphrase.data(), r->passphrase.size());
}

// The unwrap runs on a thread; the dialog is idle again once the entry takes
// input and the spinner row is gone.
bool idle(GtkWidget* entry, GtkWidget* busyRow) {
  // While an unwrap runs the entry is disabled and the busy row shown; both back to normal means
  // the attempt finished, whatever its result.
  return gtk_widget_get_sensitive(entry) && !gtk_widget_get_visible(busyRow);
}

GtkWidget* spinnerRow(GtkWindow* w) {
  // The busy row is the parent of the dialog's only spinner; with zero or several spinners the
  // result is null and the callers' ASSERT_NE stops the test.
  auto spinners = all(w, GTK_TYPE_SPINNER);
  return spinners.size() == 1 ? gtk_widget_get_parent(spinners[0]) : nullptr;
}

// A key file wrapped as CXKEY1 under the given passphrase.
std::string writeWrappedV1(const std::string& dir, const std::string& pem, const std::string& pass) {
  // Builds a key file for the dialog: 16 random salt bytes, PBKDF2-SHA256 with 310000 iterations
  // to a 32-byte key, and Seal over the PEM text with {} as third argument. The sealed bytes are
  // split after the first 24 and each part base64-encoded, giving the line CXKEY1$salt$first$rest.
  // A new salt per call makes two files with the same passphrase differ.
  base::Bytes salt = base::randomBytes(16);
  auto k = cx1::crypto::Pbkdf2Sha256(base::asBytes(pass), salt, 310000, 32);
  auto sealed = cx1::crypto::Seal(k, base::asBytes(pem), {});
  base::ByteView b(*sealed);
  const std::string path = dir + "/key.cxkey";
  std::ofstream(path) << "CXKEY1$" + base::base64Encode(salt) + "$" + base::base64Encode(b.first(24)) + "$" +
                             base::base64Encode(b.subspan(24)) + "\n";
  return path;
}

// Failed attempts (wrong, empty, wrong again) each leave the dialog open with the error shown and
// nothing delivered; the right passphrase closes it and delivers exactly once.
TEST(LoginDialog, WrongThenRightPassphrase) {
  const auto& k = wrappedKey();
  Parent parent;
  app::App a;
  LogCapture logs;
  // The parent is passed directly and answers go to a.loginResult; a.win is not used here.
  app::showLoginDialog(parent.win, testdata::path("interop/" + std::string(k["file"])), &a);
  ASSERT_TRUE(spinUntil([] { return toplevelTitled("Passphrase") != nullptr; }));
  GtkWindow* w = toplevelTitled("Passphrase");
  auto entries = all(w, GTK_TYPE_PASSWORD_ENTRY);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(gtk_password_entry_get_show_peek_icon(GTK_PASSWORD_ENTRY(entries[0])));
  GtkWidget* err = labelWithClasses(w, {"error"});
  ASSERT_NE(err, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(err));
  GtkWidget* busy = spinnerRow(w);
  ASSERT_NE(busy, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(busy));

  // The empty string is wrong for this key, unlike in EmptyPassphraseIsAPassphrase; repeating the
  // first wrong passphrase afterwards checks that failed attempts can follow one another.
  for (std::string wrong : {std::string(k["wrong_passphrase"]), std::string(""), std::string(k["wrong_passphrase"])}) {
    gtk_editable_set_text(GTK_EDITABLE(entries[0]), wrong.c_str());
    g_signal_emit_by_name(entries[0], "activate");
    // 60 s bounds a derivation running on a thread; idle() is waited on instead of the error
    // label, which may still be visible from the previous attempt.
    ASSERT_TRUE(spinUntil([&] { return idle(entries[0], busy); }, 60s));
    ASSERT_NE(toplevelTitled("Passphrase"), nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(err));
    EXPECT_EQ(labelText(err), "Falsche Passphrase — crypto: wrong passphrase or corrupted file");
    EXPECT_FALSE(answerOf(a).has_value());
  }
  gtk_editable_set_text(GTK_EDITABLE(entries[0]), std::string(k["passphrase"]).c_str());
  g_signal_emit_by_name(entries[0], "activate");
  EXPECT_TRUE(spinUntil([] { return toplevelTitled("Passphrase") == nullptr; }, 60s));
  // This poll takes the passphrase out of loginResult, which is why a later poll can come back
  // empty.
  EXPECT_EQ(answerOf(a), std::optional<std::string>(k["passphrase"]));
  // Closing after success adds nothing: the queue stays empty.
  parent.destroy();
  EXPECT_FALSE(answerOf(a).has_value());
  // The prompt log line names the full path of the key file.
  EXPECT_TRUE(logs.has("login: Prompt für Keyfile " + testdata::path("interop/" + std::string(k["file"]))));
  EXPECT_TRUE(logs.has("login: Keyfile entsperrt"));
}

// A key wrapped under the empty passphrase: Enter on the empty entry unlocks
// it, and what start-up receives is an accepted (empty) passphrase, not a cancel.
TEST(LoginDialog, EmptyPassphraseIsAPassphrase) {
  ScratchDir dir;
  // The key is wrapped under "" and loaded once with core::LoadKeyFile, so a failure further down
  // comes from the dialog and not from the file.
  const std::string path = writeWrappedV1(dir.path, testdata::readText("interop/keys/bob.pem"), "");
  ASSERT_TRUE(core::LoadKeyFile(path, ""));
  Parent parent;
  app::App a;
  LogCapture logs;
  app::showLoginDialog(parent.win, path, &a);
  ASSERT_TRUE(spinUntil([] { return toplevelTitled("Passphrase") != nullptr; }));
  GtkWindow* w = toplevelTitled("Passphrase");
  auto entries = all(w, GTK_TYPE_PASSWORD_ENTRY);
  ASSERT_EQ(entries.size(), 1u);
  // Enter on the untouched entry, whose text is empty.
  g_signal_emit_by_name(entries[0], "activate");
  EXPECT_TRUE(spinUntil([] { return toplevelTitled("Passphrase") == nullptr; }, 60s));
  EXPECT_EQ(answerOf(a), std::optional<std::string>(""));
  EXPECT_TRUE(logs.has("login: Keyfile entsperrt"));
}

// The key derivation (here Argon2id over 64 MiB) runs beside the main loop:
// right after Enter the dialog shows its spinner, the entry rests and nothing
// is decided yet; the main loop keeps running timers until the answer comes.
TEST(LoginDialog, UnwrapRunsBesideTheMainLoopWithASpinner) {
  std::string pass;
  for (const auto& f : testdata::manifest()["key_files"])
    if (f["file"] == "keys/alice_v2.cxkey") pass = f["passphrase"];
  // Stops the test when the manifest has no v2 entry or no passphrase for it.
  ASSERT_FALSE(pass.empty());
  Parent parent;
  app::App a;
  app::showLoginDialog(parent.win, testdata::path("interop/keys/alice_v2.cxkey"), &a);
  ASSERT_TRUE(spinUntil([] { return toplevelTitled("Passphrase") != nullptr; }));
  GtkWindow* w = toplevelTitled("Passphrase");
  auto entries = all(w, GTK_TYPE_PASSWORD_ENTRY);
  ASSERT_EQ(entries.size(), 1u);
  auto spinners = all(w, GTK_TYPE_SPINNER);
  ASSERT_EQ(spinners.size(), 1u);
  gtk_editable_set_text(GTK_EDITABLE(entries[0]), pass.c_str());
  g_signal_emit_by_name(entries[0], "activate");
  // Polled right after the emission with no main-loop iteration between: an answer here could only
  // come from work done inside the handler.
  EXPECT_FALSE(answerOf(a).has_value()) << "the unwrap ran inside the signal handler";
  EXPECT_TRUE(gtk_widget_get_visible(spinnerRow(w)));
  EXPECT_TRUE(gtk_spinner_get_spinning(GTK_SPINNER(spinners[0])));
  EXPECT_FALSE(gtk_widget_get_sensitive(entries[0]));
  int ticks = 0;
  // The timer counts ticks every 5 ms while spinUntil drives the loop; a count above zero shows
  // timers were dispatched during the wait. The captureless lambda converts to a GSourceFunc, and
  // the source is removed before ticks leaves scope.
  guint timer = g_timeout_add(5, [](gpointer p) -> gboolean { ++*static_cast<int*>(p); return G_SOURCE_CONTINUE; }, &ticks);
  std::optional<std::string> got;
  // got is assigned inside the condition so the answer taken by that poll is kept; a second
  // answerOf would find nothing.
  EXPECT_TRUE(spinUntil([&] { return (got = answerOf(a)).has_value(); }, 120s));
  g_source_remove(timer);
  EXPECT_EQ(got, std::optional<std::string>(pass));
  EXPECT_GT(ticks, 0);
}

TEST(LoginDialog, CancelAndUnusableKeyFileGiveACancel) {
  {
    SCOPED_TRACE("Escape");
    Parent parent;
    app::App a;
    app::showLoginDialog(parent.win, testdata::path("interop/" + std::string(wrappedKey()["file"])), &a);
    ASSERT_TRUE(spinUntil([] { return toplevelTitled("Passphrase") != nullptr; }));
    // Escape must close the passphrase dialog and deliver a cancel.
    pressEscape(toplevelTitled("Passphrase"));
    EXPECT_TRUE(spinUntil([] { return toplevelTitled("Passphrase") == nullptr; }));
    EXPECT_EQ(answerOf(a), std::optional<std::string>("<cancel>"));
  }
  ScratchDir dir;
  // A file in CXKEY1 form whose second field is PRF, followed by random data; the expected log
  // line comes from app::passkeyRefusal for the same path.
  const std::string prf = dir.path + "/passkey.cxkey";
  std::ofstream(prf) << "CXKEY1$PRF$" + base::base64Encode(base::randomBytes(24)) + "$" +
                            base::base64Encode(base::randomBytes(80)) + "\n";
  struct Case {
    const char* name;
    std::string path, logLine;
  } cases[] = {
      {"unreadable", "/nonexistent/tovra.key", "login: kann Keyfile nicht lesen: open /nonexistent/tovra.key: no such file or directory"},
      {"not wrapped", testdata::path("interop/keys/alice.pem"), "login: ungewrappte Keydatei — kein Passwort nötig"},
      {"passkey only", prf, "login: " + app::passkeyRefusal(prf)},
  };
  // For files that cannot be unlocked with a passphrase, showLoginDialog delivers a cancel and
  // logs why, without showing the dialog.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parent parent;
    app::App a;
    LogCapture logs;
    app::showLoginDialog(parent.win, c.path, &a);
    // Checked right after the call, before any main-loop iteration: the cancel arrives
    // synchronously.
    EXPECT_EQ(answerOf(a), std::optional<std::string>("<cancel>"));
    spinIdle();
    // After the idle spin, no passphrase dialog has appeared later either.
    EXPECT_EQ(toplevelTitled("Passphrase"), nullptr);
    EXPECT_TRUE(logs.has(c.logLine));
  }
}

TEST(LoginDialog, TestHookFeedsPassphrases) {
  const auto& k = wrappedKey();
  Parent parent;
  app::App a;
  // The passphrases to try, one per line: first the wrong one, then the right one. The dialog
  // works through them with no widget touched and logs under login-test the error label it showed
  // after the wrong one.
  a.testPassphrases = base::SecureString(std::string(k["wrong_passphrase"]) + "\n" + std::string(k["passphrase"]));
  LogCapture logs;
  app::showLoginDialog(parent.win, testdata::path("interop/" + std::string(k["file"])), &a);
  std::optional<std::string> got;
  EXPECT_TRUE(spinUntil([&] { return (got = answerOf(a)).has_value(); }, 60s));
  EXPECT_EQ(got, std::optional<std::string>(k["passphrase"]));
  EXPECT_TRUE(logs.has("login-test: label=\"Falsche Passphrase — crypto: wrong passphrase or corrupted file\""));
  EXPECT_TRUE(logs.has("login: Keyfile entsperrt"));
}

// The status line shows relay error texts and names from the state document:
// a line break or a terminal escape in them is shown escaped, on one line.
TEST(StatusLine, ShowsOutsideTextOnOneLine) {
  // setStatus writes into a.statusLabel; the label is made without a window and sunk so the test
  // owns it, and both pointers are cleared at the end so the App keeps none to the freed label or
  // the window.
  Parent parent;
  app::App a;
  a.win = parent.win;
  a.statusLabel = gtk_label_new("");
  g_object_ref_sink(a.statusLabel);
  // The newline and the ESC byte are shown as the text \n and \x1b, so the line stays single and
  // no control sequence reaches the label; the quotes and the ellipsis pass through unchanged.
  a.setStatus("Lade „rechnung\nverbunden · 0 Mails\x1b[2J.pdf“ herunter…");
  EXPECT_EQ(labelText(a.statusLabel), "Lade „rechnung\\nverbunden · 0 Mails\\x1b[2J.pdf“ herunter…");
  // Ordinary text with middle dots and colons is shown as given.
  a.setStatus("verbunden · 3 Mails · zuletzt 12:00:00");
  EXPECT_EQ(labelText(a.statusLabel), "verbunden · 3 Mails · zuletzt 12:00:00");
  g_object_unref(a.statusLabel);
  a.statusLabel = nullptr;
  a.win = nullptr;
}

// ---- compose dialog ----

cx1::crypto::PrivateKey keyNamed(const std::string& name) {
  // Reads priv_hex for name from the manifest, converts it to bytes and builds the key; FromBytes'
  // result is dereferenced without a check.
  return *cx1::crypto::PrivateKey::FromBytes(testdata::hex(testdata::manifest()["keys"][name]["priv_hex"]));
}

// A relay that knows "alice", stores uploads and answers sends with sendReply.
struct FakeRelay {
  // mu guards sendReply, uploads and sends: the handler runs on the server's thread while tests
  // read and change them from the main thread.
  std::mutex mu;
  fakes::Reply sendReply{202, R"({"msg_id":"kurz-id","status":"delivered"})"};
  std::vector<std::string> uploads;
  int sends = 0;
  // Under the lock: the server thread reads the answer.
  void answerSends(fakes::Reply r) {
    std::lock_guard lock(mu);
    sendReply = std::move(r);
  }
  // Declared last, so it is constructed after and destroyed before the members its handler uses.
  // Any profile lookup returns alice's key; an upload is stored and answered with the SHA-256 hex
  // of its body; a blob fetch returns the stored upload whose hash matches the path, else 404;
  // each send is counted and answered with sendReply.
  fakes::ScriptedServer server{[this](const fakes::Seen& s) {
    std::lock_guard lock(mu);
    const std::string pub = testdata::manifest()["keys"]["alice"]["pub_compressed_hex"];
    if (s.method == "GET" && s.target.starts_with("/v1/profile/")) return fakes::Reply{200, R"({"pubkey":")" + pub + "\"}"};
    if (s.method == "POST" && s.target == "/v1/blob") {
      uploads.push_back(s.body);
      std::string sha = base::hexEncode(cx1::crypto::Sha256(base::asBytes(s.body)));
      return fakes::Reply{200, R"({"sha256_hex":")" + sha + "\"}"};
    }
    if (s.method == "GET" && s.target.starts_with("/v1/blob/")) {
      for (const auto& u : uploads)
        if (s.target == "/v1/blob/" + base::hexEncode(cx1::crypto::Sha256(base::asBytes(u)))) return fakes::Reply{200, u};
      return fakes::Reply{404, "no such blob"};
    }
    if (s.method == "POST" && s.target.starts_with("/v1/send")) {
      sends++;
      return sendReply;
    }
    return fakes::Reply{404, "not found"};
  }};
};

// An App wired to the fake relay. The App itself is never freed: a push timer
// armed by the dialog sleeps on its own thread and still points at it. The guard
// disarms the timer at the end of the test, so it does no relay work while the
// process exits, and parks the App where the leak checker sees it is still held.
std::vector<app::App*>& parkedApps() {
  // A heap vector behind a static pointer is never destroyed, so the Apps it holds stay reachable
  // at exit; the function-local static is initialized once even with concurrent first calls.
  static auto* apps = new std::vector<app::App*>;
  return *apps;
}

// Keeps the toasts the main window would show.
struct RecordingApp : app::App {
  std::vector<std::string> toasts;
  // Recording instead of showing lets tests compare the exact toasts.
  void toast(const std::string& msg) override { toasts.push_back(msg); }
};

struct ComposeApp {
  // Allocated with new and never deleted, as the comment on parkedApps explains; the Config is
  // likewise left on the heap behind a->cfg. The App acts as bob with bob's key and a client aimed
  // at the fake relay's URL.
  RecordingApp* a = new RecordingApp;
  ComposeApp(const FakeRelay& relay, GtkWindow* win) {
    auto* cfg = new core::Config;
    cfg->Relay = relay.server.url();
    cfg->Name = "bob";
    a->cfg = cfg;
    a->priv = keyNamed("bob");
    a->setClient(core::NewClient(*cfg, *a->priv));
    a->win = win;
  }
  ~ComposeApp() {
    {
      // pushArmed is cleared under the App's own mutex, the same lock the tests take for App
      // state.
      std::scoped_lock lock(a->mu);
      a->pushArmed = false;
    }
    parkedApps().push_back(a);
  }
  // These operators let a ComposeApp stand where an App* is expected, as in openCompose(a, …), and
  // give a-> access to the RecordingApp members.
  RecordingApp* operator->() const { return a; }
  operator app::App*() const { return a; }
};

struct ComposeWidgets {
  GtkWindow* w = nullptr;
  GtkWidget *to = nullptr, *subject = nullptr, *body = nullptr, *status = nullptr, *attLabel = nullptr;
  // Finds widgets by shape: To and Subject are the two entries in tree order, the body is the only
  // text view, status is the label named compose-status, and attLabel is a label starting "📎 "
  // without the caption class. Where a shape does not match the field stays null, and tests ASSERT
  // on the ones they need.
  explicit ComposeWidgets(GtkWindow* win) : w(win) {
    auto entries = all(w, GTK_TYPE_ENTRY);
    if (entries.size() == 2) {
      to = entries[0];
      subject = entries[1];
    }
    auto views = all(w, GTK_TYPE_TEXT_VIEW);
    if (views.size() == 1) body = views[0];
    for (GtkWidget* l : all(w, GTK_TYPE_LABEL))
      if (std::string(gtk_widget_get_name(l)) == "compose-status") status = l;
    // The loop does not stop at a match, so the last qualifying label in tree order wins.
    for (GtkWidget* l : all(w, GTK_TYPE_LABEL))
      if (labelText(l).starts_with("📎 ") && !gtk_widget_has_css_class(l, "caption")) attLabel = l;
  }
  std::string bodyText() const {
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(body));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    // TRUE includes hidden characters, so the whole buffer is returned; the copy is freed with
    // g_free.
    char* t = gtk_text_buffer_get_text(b, &s, &e, TRUE);
    std::string out = t;
    g_free(t);
    return out;
  }
  void click(const char* label) { g_signal_emit_by_name(button(w, label), "clicked"); }
};

GtkWindow* openCompose(app::App* a, const std::optional<app::composeSeed>& seed) {
  // The wait's result is ignored; a window that never appeared yields null, which callers ASSERT
  // against.
  app::showComposeDialog(a->win, a, seed);
  spinUntil([] { return toplevelTitled("Neue Mail") != nullptr; });
  return toplevelTitled("Neue Mail");
}

// Closes a compose dialog that holds text: it asks whether to keep a draft,
// and "Verwerfen" closes it without one.
// Answers the open message dialog with the button a user would click.
void answer(const std::string& label) {
  // Waits for the message dialog, clicks its button by label and waits until it is gone; a failing
  // step ends only this helper.
  ASSERT_TRUE(spinUntil([] { return messageDialog() != nullptr; }));
  GtkWidget* b = button(GTK_WINDOW(messageDialog()), label);
  ASSERT_NE(b, nullptr) << label;
  g_signal_emit_by_name(b, "clicked");
  ASSERT_TRUE(spinUntil([] { return messageDialog() == nullptr; }));
}

void closeDiscarding(GtkWindow* w) {
  // Only for a dialog with some field filled: an empty one closes at once, and answer() then fails
  // waiting for the question.
  gtk_window_close(w);
  answer("Verwerfen");
  EXPECT_TRUE(spinUntil([] { return toplevelTitled("Neue Mail") == nullptr; }));
}

// Chooses a file in the chooser that the attach button opens (GTK's own
// dialog under Xvfb, no portal).
void chooseFile(const std::string& path) {
  GtkFileChooser* fc = nullptr;
  // Polls the toplevels until a file chooser dialog is visible; its title shows it is the attach
  // chooser.
  ASSERT_TRUE(spinUntil([&] {
    GListModel* list = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(list) && !fc; i++) {
      auto* w = G_OBJECT(g_list_model_get_item(list, i));
      g_object_unref(w);
      if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w))) fc = GTK_FILE_CHOOSER(w);
    }
    return fc != nullptr;
  }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(fc)), "Anhang auswählen");
  GFile* f = g_file_new_for_path(path.c_str());
  // The selection becomes visible only once the folder has loaded, hence the second wait below.
  ASSERT_TRUE(gtk_file_chooser_set_file(fc, f, nullptr));
  g_object_unref(f);
  // The chooser selects the file once it has loaded the folder.
  ASSERT_TRUE(spinUntil([&] {
    GFile* sel = gtk_file_chooser_get_file(fc);
    if (sel) g_object_unref(sel);
    return sel != nullptr;
  }));
  // Emits the chooser's response as if the user had confirmed.
  gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_ACCEPT);
}

TEST(ComposeDialog, LayoutAndSeed) {
  FakeRelay relay;
  Parent parent;
  ComposeApp a(relay, parent.win);
  // composeSeed fields in order: recipient, subject, body, draft id, forwarded attachments; here a
  // new mail with no draft and nothing forwarded.
  GtkWindow* w = openCompose(a, app::composeSeed{"alice", "Re: Hallo", "Zeile 1\nZeile 2", "", {}});
  ASSERT_NE(w, nullptr);
  ComposeWidgets cw(w);
  ASSERT_NE(cw.to, nullptr);
  ASSERT_NE(cw.body, nullptr);
  ASSERT_NE(cw.attLabel, nullptr);
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(cw.to)), "alice");
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(cw.subject)), "Re: Hallo");
  EXPECT_EQ(cw.bodyText(), "Zeile 1\nZeile 2");
  EXPECT_TRUE(gtk_text_view_get_monospace(GTK_TEXT_VIEW(cw.body)));
  // The attachment label starts as "📎 keine Anhänge" in dim style, and the status is empty.
  EXPECT_EQ(labelText(cw.attLabel), "📎 keine Anhänge");
  EXPECT_TRUE(gtk_widget_has_css_class(cw.attLabel, "dim-label"));
  EXPECT_EQ(labelText(cw.status), "");
  for (const char* b : {"📎 Anhang…", "✕", "💾 Als Entwurf speichern", "Senden"}) EXPECT_NE(button(w, b), nullptr) << b;
  EXPECT_TRUE(gtk_widget_has_css_class(button(w, "Senden"), "suggested-action"));
  EXPECT_TRUE(gtk_widget_has_css_class(button(w, "✕"), "flat"));
  int dw = 0, dh = 0;
  gtk_window_get_default_size(w, &dw, &dh);
  EXPECT_EQ(dw, 600);
  EXPECT_EQ(dh, 500);
  EXPECT_TRUE(hasHeaderBar(w, "Neue Mail"));
  // The seed filled the fields, so closing asks and is answered with Verwerfen.
  closeDiscarding(w);
}

TEST(ComposeDialog, RefusalsStayInTheDialog) {
  FakeRelay relay;
  Parent parent;
  ComposeApp a(relay, parent.win);
  GtkWindow* w = openCompose(a, std::nullopt);
  ASSERT_NE(w, nullptr);
  ComposeWidgets cw(w);

  cw.click("💾 Als Entwurf speichern");
  // Saving an empty dialog as a draft is refused with a status text, and nothing is saved.
  EXPECT_EQ(labelText(cw.status), "Nichts zu speichern");

  // A recipient of spaces and a subject of space and tab both count as missing, so whitespace is
  // trimmed before the check; the dialog stays open after each refusal.
  gtk_editable_set_text(GTK_EDITABLE(cw.to), "   ");
  gtk_editable_set_text(GTK_EDITABLE(cw.subject), "Betreff");
  cw.click("Senden");
  EXPECT_EQ(labelText(cw.status), "Empfänger und Betreff erforderlich");
  gtk_editable_set_text(GTK_EDITABLE(cw.to), "alice");
  gtk_editable_set_text(GTK_EDITABLE(cw.subject), " \t");
  cw.click("Senden");
  EXPECT_EQ(labelText(cw.status), "Empfänger und Betreff erforderlich");
  spinIdle();
  // No request reached the relay, not even a profile lookup.
  EXPECT_TRUE(relay.server.requests().empty());
  EXPECT_NE(toplevelTitled("Neue Mail"), nullptr);
  {
    std::scoped_lock lock(a->mu);
    EXPECT_TRUE(a->st.doc.LiveDrafts().empty());
  }
  // Refusals are errors: shown whole, in the error style.
  EXPECT_TRUE(gtk_widget_has_css_class(cw.status, "error"));
  EXPECT_TRUE(gtk_label_get_wrap(GTK_LABEL(cw.status)));
  EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(cw.status)), PANGO_ELLIPSIZE_NONE);
  closeDiscarding(w);
}

TEST(ComposeDialog, DraftSaveNewAndReplacing) {
  FakeRelay relay;
  Parent parent;
  ComposeApp a(relay, parent.win);
  LogCapture logs;
  {
    SCOPED_TRACE("only a body: a new draft");
    ComposeWidgets cw(openCompose(a, std::nullopt));
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(cw.body)), "nur Text", -1);
    cw.click("💾 Als Entwurf speichern");
    EXPECT_TRUE(spinUntil([] { return toplevelTitled("Neue Mail") == nullptr; }));
    std::scoped_lock lock(a->mu);
    auto drafts = a->st.doc.LiveDrafts();
    ASSERT_EQ(drafts.size(), 1u);
    // A new draft gets a 16-character ID; To and Subject are empty as only the body was set, and
    // the log quotes the empty subject as "".
    EXPECT_EQ(drafts[0].ID.size(), 16u);
    EXPECT_EQ(drafts[0].To, "");
    EXPECT_EQ(drafts[0].Subject, "");
    EXPECT_EQ(drafts[0].Body, "nur Text");
    EXPECT_TRUE(logs.has("entwurf gespeichert id=" + drafts[0].ID + " subj=\"\""));
  }
  std::string id;
  {
    std::scoped_lock lock(a->mu);
    id = a->st.doc.LiveDrafts()[0].ID;
  }
  {
    SCOPED_TRACE("opened for that draft: replaced, not added");
    // A seed with the saved ID opens the dialog for that draft; saving keeps that ID and the count
    // at one, replacing the record.
    ComposeWidgets cw(openCompose(a, app::composeSeed{"", "", "nur Text", id, {}}));
    gtk_editable_set_text(GTK_EDITABLE(cw.subject), "Jetzt mit \"Betreff\"");
    cw.click("💾 Als Entwurf speichern");
    EXPECT_TRUE(spinUntil([] { return toplevelTitled("Neue Mail") == nullptr; }));
    std::scoped_lock lock(a->mu);
    auto drafts = a->st.doc.LiveDrafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].ID, id);
    EXPECT_EQ(drafts[0].Subject, "Jetzt mit \"Betreff\"");
    // Inner double quotes of the subject are escaped in the log line.
    EXPECT_TRUE(logs.has("entwurf gespeichert id=" + id + " subj=\"Jetzt mit \\\"Betreff\\\"\""));
  }
}

class ComposeSend : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test; a failed mkdtemp ends SetUp, and gtest then skips the test body.
    char tmpl[] = "/tmp/tovra-compose-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes n bytes of 'x' under name in the test directory and returns the path; only the size
  // matters to the tests.
  std::string file(const std::string& name, std::size_t n) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << std::string(n, 'x');
    return p;
  }
  // A dialog opened for draft "d1", its body 100 bytes, addressed to alice.
  ComposeWidgets openForDraft(app::App* a) {
    {
      // Draft d1 is stored under the App lock before the dialog opens for it; its 100-byte body
      // feeds the Bytes checks.
      std::scoped_lock lock(a->mu);
      a->st.doc.SaveDraft(core::Draft{.ID = "d1", .Ts = 0, .To = "alice", .Subject = "Hallo", .Body = body_, .Gone = 0});
    }
    return ComposeWidgets(openCompose(a, app::composeSeed{"alice", "Hallo", body_, "d1", {}}));
  }
  static std::optional<core::Draft> draftD1(app::App* a) {
    std::scoped_lock lock(a->mu);
    // Searches Drafts rather than LiveDrafts, so a draft marked gone is still found and its Gone
    // field can be checked.
    for (const auto& d : a->st.doc.Drafts)
      if (d.ID == "d1") return d;
    return std::nullopt;
  }
  std::string dir_;
  std::string body_ = std::string(100, 'b');
};

TEST_F(ComposeSend, SuccessRecordsSentItemAndRetiresDraft) {
  FakeRelay relay;
  Parent parent;
  ComposeApp a(relay, parent.win);
  LogCapture logs;
  ComposeWidgets cw = openForDraft(a);

  // Attach two, clear, then attach the one that goes out.
  cw.click("📎 Anhang…");
  // 1572864 bytes is 1.5 × 1048576 and shows as "1.5 MB"; 524288 shows as "0.5 MB", so the label
  // divides by 1048576 and keeps one decimal.
  chooseFile(file("gross.bin", 1572864));
  // The wait ends on any change of the label; on timeout the status text is printed to show why
  // attaching failed.
  ASSERT_TRUE(spinUntil([&] { return labelText(cw.attLabel) != "📎 keine Anhänge"; })) << labelText(cw.status);
  cw.click("📎 Anhang…");
  chooseFile(file("klein.bin", 524288));
  ASSERT_TRUE(spinUntil([&] { return labelText(cw.attLabel).find("klein.bin") != std::string::npos; }));
  EXPECT_EQ(labelText(cw.attLabel), "📎 gross.bin (1.5 MB), klein.bin (0.5 MB)");
  EXPECT_TRUE(logs.has("anhang: " + dir_ + "/klein.bin (524288 bytes)"));
  // ✕ drops all chosen attachments at once and the label returns to its empty text.
  cw.click("✕");
  EXPECT_EQ(labelText(cw.attLabel), "📎 keine Anhänge");
  cw.click("📎 Anhang…");
  chooseFile(file("anhang.txt", 2000));
  ASSERT_TRUE(spinUntil([&] { return labelText(cw.attLabel) != "📎 keine Anhänge"; }));

  cw.click("Senden");
  // "sende…" is shown right after the click, before any main-loop iteration.
  EXPECT_EQ(labelText(cw.status), "sende…");
  EXPECT_TRUE(spinUntil([] { return toplevelTitled("Neue Mail") == nullptr; }, 60s));
  EXPECT_TRUE(logs.has("send ok: msg=kurz-id… status=delivered"));
  {
    std::lock_guard lock(relay.mu);
    ASSERT_EQ(relay.uploads.size(), 1u);  // the cleared ones never went out
    // The single upload has exactly the 2000 bytes of the file that was kept.
    EXPECT_EQ(relay.uploads[0].size(), 2000u);
  }
  std::scoped_lock lock(a->mu);
  auto sent = a->st.doc.LiveSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].MsgID, "kurz-id");
  EXPECT_EQ(sent[0].To, "alice");
  EXPECT_EQ(sent[0].Subject, "Hallo");
  EXPECT_EQ(sent[0].Body, body_);
  // 2100 bytes: the 100-byte body plus the 2000-byte attachment.
  EXPECT_EQ(sent[0].Bytes, 2100);
  EXPECT_GT(sent[0].Ts, 0);
  // A successful send retires draft d1, so no live draft remains.
  EXPECT_TRUE(a->st.doc.LiveDrafts().empty());
}

TEST_F(ComposeSend, FailureKeepsDialogAndDraft) {
  FakeRelay relay;
  // A 402 answer is shown as "Guthaben unzureichend" in both the status line and the log.
  relay.answerSends(fakes::Reply{402, "payment required"});
  Parent parent;
  ComposeApp a(relay, parent.win);
  LogCapture logs;
  ComposeWidgets cw = openForDraft(a);
  cw.click("Senden");
  ASSERT_TRUE(spinUntil([&] { return labelText(cw.status) != "sende…"; }, 60s));
  EXPECT_EQ(labelText(cw.status), "Fehler: Guthaben unzureichend");
  EXPECT_TRUE(logs.has("send error: Guthaben unzureichend"));
  EXPECT_NE(toplevelTitled("Neue Mail"), nullptr);
  EXPECT_EQ(cw.bodyText(), body_);
  // Draft d1 is still stored and not marked gone, and no sent item was recorded.
  auto d = draftD1(a);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Gone, 0);
  {
    std::scoped_lock lock(a->mu);
    EXPECT_TRUE(a->st.doc.LiveSent().empty());
  }
  gtk_window_close(cw.w);
  spinIdle();
}

TEST_F(ComposeSend, CompletionAfterTheDialogClosedStillRecords) {
  FakeRelay relay;
  // The reply carries 500ms as its third value, and the window is closed right after Senden with
  // no main-loop iteration between, so the result arrives only after the dialog has closed.
  relay.answerSends(fakes::Reply{202, R"({"msg_id":"spaet","status":"queued"})", 500ms});
  Parent parent;
  ComposeApp a(relay, parent.win);
  LogCapture logs;
  ComposeWidgets cw = openForDraft(a);
  cw.click("Senden");
  gtk_window_close(cw.w);
  // Success is awaited through the log since no window is left to watch; the sent item and the
  // retired draft must still be recorded.
  EXPECT_TRUE(spinUntil([&] { return logs.has("send ok: msg=spaet… status=queued"); }, 60s));
  spinIdle();
  std::scoped_lock lock(a->mu);
  auto sent = a->st.doc.LiveSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].MsgID, "spaet");
  EXPECT_TRUE(a->st.doc.LiveDrafts().empty());
}

TEST(ComposeDialog, TestHookSendsTheSeed) {
  FakeRelay relay;
  Parent parent;
  ComposeApp a(relay, parent.win);
  LogCapture logs;
  ::setenv("TOVRA_TEST_COMPOSE", "alice\nTestbetreff\nZeile 1\nZeile 2", 1);
  app::composeTestHook(a);
  ::unsetenv("TOVRA_TEST_COMPOSE");
  EXPECT_TRUE(spinUntil([&] { return logs.has("send ok: msg=kurz-id… status=delivered"); }, 60s));
  spinIdle();
  std::scoped_lock lock(a->mu);
  auto sent = a->st.doc.LiveSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Subject, "Testbetreff");
  EXPECT_EQ(sent[0].Body, "Zeile 1\nZeile 2");
}

// Closing with something unsent asks first: "Abbrechen" keeps the dialog,
// "Als Entwurf behalten" keeps a draft, "Verwerfen" loses it; an empty dialog
// closes without a question.
TEST(ComposeDialog, ClosingWithTextAsksToKeepADraft) {
  FakeRelay relay;
  Parent parent;
  ComposeApp a(relay, parent.win);
  {
    SCOPED_TRACE("empty: no question");
    // An untouched dialog closes without a message dialog.
    GtkWindow* w = openCompose(a, std::nullopt);
    ASSERT_NE(w, nullptr);
    gtk_window_close(w);
    EXPECT_TRUE(spinUntil([] { return toplevelTitled("Neue Mail") == nullptr; }));
    EXPECT_EQ(messageDialog(), nullptr);
  }
  GtkWindow* w = openCompose(a, std::nullopt);
  ASSERT_NE(w, nullptr);
  ComposeWidgets cw(w);
  gtk_editable_set_text(GTK_EDITABLE(cw.subject), "Halb fertig");
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(cw.body)), "Erster Satz", -1);
  {
    SCOPED_TRACE("Escape, then Abbrechen: still open");
    // With text entered, Escape raises the question: "0" keeps a draft, "1" discards, "2" cancels,
    // and Abbrechen leaves the compose window open with its text.
    pressEscape(w);
    ASSERT_TRUE(spinUntil([] { return messageDialog() != nullptr; }));
    AdwMessageDialog* md = messageDialog();
    EXPECT_STREQ(adw_message_dialog_get_heading(md), "Die Mail wurde nicht gesendet. Als Entwurf behalten?");
    EXPECT_STREQ(adw_message_dialog_get_response_label(md, "0"), "Als Entwurf behalten");
    EXPECT_STREQ(adw_message_dialog_get_response_label(md, "1"), "Verwerfen");
    EXPECT_STREQ(adw_message_dialog_get_response_label(md, "2"), "Abbrechen");
    answer("Abbrechen");
    spinIdle();
    EXPECT_NE(toplevelTitled("Neue Mail"), nullptr);
  }
  {
    SCOPED_TRACE("close button, then Als Entwurf behalten");
    gtk_window_close(w);
    answer("Als Entwurf behalten");
    EXPECT_TRUE(spinUntil([] { return toplevelTitled("Neue Mail") == nullptr; }));
    std::scoped_lock lock(a->mu);
    auto drafts = a->st.doc.LiveDrafts();
    ASSERT_EQ(drafts.size(), 1u);
    EXPECT_EQ(drafts[0].Subject, "Halb fertig");
    EXPECT_EQ(drafts[0].Body, "Erster Satz");
  }
  // One toast, for the kept draft; the empty close and the cancelled one showed none.
  EXPECT_EQ(a->toasts, std::vector<std::string>{"Entwurf gespeichert"});
  {
    SCOPED_TRACE("Verwerfen: no second draft");
    ComposeWidgets again(openCompose(a, std::nullopt));
    // A recipient alone makes closing ask; Verwerfen adds no draft, so the count stays one.
    gtk_editable_set_text(GTK_EDITABLE(again.to), "alice");
    closeDiscarding(again.w);
    std::scoped_lock lock(a->mu);
    EXPECT_EQ(a->st.doc.LiveDrafts().size(), 1u);
  }
}

// A forward lists the original attachments (each removable) and sends them
// by their blob references: each is checked on the relay, none is uploaded.
TEST_F(ComposeSend, ForwardSendsTheBlobReferences) {
  FakeRelay relay;
  const std::string keep = "Inhalt des ersten Anhangs", drop = "zweiter";
  auto shaOf = [](const std::string& s) { return base::hexEncode(cx1::crypto::Sha256(base::asBytes(s))); };
  {
    std::lock_guard lock(relay.mu);
    // Both blobs are preloaded as if uploaded earlier, so the fake relay answers fetches for them
    // by hash.
    relay.uploads = {keep, drop};  // already on the relay
  }
  Parent parent;
  ComposeApp a(relay, parent.win);
  app::composeSeed seed{"alice", "Fwd: Bericht", "siehe unten", "", {}};
  // Each forwarded attachment is referenced by the SHA-256 hex of its content, with a name and
  // byte size.
  seed.Forwarded = {core::Attachment{shaOf(keep), "bericht.pdf", static_cast<std::int64_t>(keep.size()), false, 0},
                    core::Attachment{shaOf(drop), "zwei.txt", static_cast<std::int64_t>(drop.size()), false, 0}};
  ComposeWidgets cw(openCompose(a, seed));
  ASSERT_NE(cw.w, nullptr);
  auto rowTexts = [&] {
    std::vector<std::string> out;
    for (GtkWidget* l : all(cw.w, GTK_TYPE_LABEL))
      if (labelText(l).starts_with("↪ ")) out.push_back(labelText(l));
    return out;
  };
  // 25 and 7 bytes both round to 0.0 MB.
  EXPECT_EQ(rowTexts(), (std::vector<std::string>{"↪ bericht.pdf (0.0 MB)", "↪ zwei.txt (0.0 MB)"}));
  GtkWidget* rm = nullptr;
  // The remove button is found by its tooltip, which names the attachment.
  for (GtkWidget* b : all(cw.w, GTK_TYPE_BUTTON))
    if (const char* t = gtk_widget_get_tooltip_text(b); t && std::string(t) == "„zwei.txt“ entfernen") rm = b;
  ASSERT_NE(rm, nullptr);
  g_signal_emit_by_name(rm, "clicked");
  ASSERT_TRUE(spinUntil([&] { return rowTexts().size() == 1; }));
  EXPECT_EQ(rowTexts(), std::vector<std::string>{"↪ bericht.pdf (0.0 MB)"});

  cw.click("Senden");
  ASSERT_TRUE(spinUntil([] { return toplevelTitled("Neue Mail") == nullptr; }, 60s)) << labelText(cw.status);
  std::vector<std::string> blobRequests;
  for (const auto& r : relay.server.requests())
    if (r.target.starts_with("/v1/blob")) blobRequests.push_back(r.method + " " + r.target);
  // A single blob request, a GET for the kept attachment's hash: the removed one is never checked
  // and nothing is posted.
  EXPECT_EQ(blobRequests, std::vector<std::string>{"GET /v1/blob/" + shaOf(keep)});
  {
    std::lock_guard lock(relay.mu);
    // Still only the two preloaded blobs, and exactly one send.
    EXPECT_EQ(relay.uploads.size(), 2u);
    EXPECT_EQ(relay.sends, 1);
  }
  EXPECT_EQ(a->toasts, std::vector<std::string>{"Gesendet an alice"});
  std::scoped_lock lock(a->mu);
  auto sent = a->st.doc.LiveSent();
  ASSERT_EQ(sent.size(), 1u);
  // 11 body bytes plus the 25-byte kept attachment gives 36.
  EXPECT_EQ(sent[0].Bytes, static_cast<std::int64_t>(std::string("siehe unten").size() + keep.size()));
}

TEST_F(ComposeSend, ForwardOfABlobTheRelayLostFailsClearly) {
  FakeRelay relay;
  Parent parent;
  ComposeApp a(relay, parent.win);
  app::composeSeed seed{"alice", "Fwd: alt", "", "", {}};
  // A hash of 64 'c' characters matches no upload, so the fake relay answers the check with 404
  // and the send stops before any send request.
  seed.Forwarded = {core::Attachment{std::string(64, 'c'), "weg.pdf", 10, false, 0}};
  ComposeWidgets cw(openCompose(a, seed));
  cw.click("Senden");
  ASSERT_TRUE(spinUntil([&] { return labelText(cw.status) != "sende…"; }, 60s));
  EXPECT_TRUE(labelText(cw.status).starts_with("Fehler: weitergeleiteter Anhang \"weg.pdf\" ist auf dem Relay nicht mehr abrufbar"))
      << labelText(cw.status);
  EXPECT_TRUE(gtk_widget_has_css_class(cw.status, "error"));
  {
    std::lock_guard lock(relay.mu);
    EXPECT_EQ(relay.sends, 0);
  }
  EXPECT_TRUE(a->toasts.empty());
  // Subject and recipient are filled, so closing asks and is answered with Verwerfen.
  closeDiscarding(cw.w);
}

TEST(LoginDialog, UnlockButtonAndHeaderBar) {
  const auto& k = wrappedKey();
  Parent parent;
  app::App a;
  app::showLoginDialog(parent.win, testdata::path("interop/" + std::string(k["file"])), &a);
  ASSERT_TRUE(spinUntil([] { return toplevelTitled("Passphrase") != nullptr; }));
  GtkWindow* w = toplevelTitled("Passphrase");
  EXPECT_TRUE(hasHeaderBar(w, "Passphrase"));
  GtkWidget* unlock = button(w, "Entsperren");
  ASSERT_NE(unlock, nullptr);
  // The unlock button is the window's default widget.
  EXPECT_EQ(gtk_window_get_default_widget(w), unlock);
  auto entries = all(w, GTK_TYPE_PASSWORD_ENTRY);
  ASSERT_EQ(entries.size(), 1u);
  GtkWidget* err = labelWithClasses(w, {"error"});
  ASSERT_NE(err, nullptr);
  // The error label wraps and is never ellipsized, so a long error shows whole.
  EXPECT_TRUE(gtk_label_get_wrap(GTK_LABEL(err)));
  EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(err)), PANGO_ELLIPSIZE_NONE);

  gtk_editable_set_text(GTK_EDITABLE(entries[0]), std::string(k["wrong_passphrase"]).c_str());
  g_signal_emit_by_name(unlock, "clicked");
  // Unlock is insensitive while an attempt runs; the wait ends when the error shows and the button
  // works again.
  ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_visible(err) && gtk_widget_get_sensitive(unlock); }, 60s));
  EXPECT_EQ(labelText(err), "Falsche Passphrase — crypto: wrong passphrase or corrupted file");
  EXPECT_FALSE(answerOf(a).has_value());

  gtk_editable_set_text(GTK_EDITABLE(entries[0]), std::string(k["passphrase"]).c_str());
  g_signal_emit_by_name(unlock, "clicked");
  EXPECT_TRUE(spinUntil([] { return toplevelTitled("Passphrase") == nullptr; }, 60s));
  EXPECT_EQ(answerOf(a), std::optional<std::string>(k["passphrase"]));
}

// ---- saving attachments ----

GtkFileChooser* visibleChooser() {
  // The same search as in chooseFile: the first visible file chooser dialog, or null.
  GListModel* list = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(list); i++) {
    auto* w = G_OBJECT(g_list_model_get_item(list, i));
    g_object_unref(w);
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w))) return GTK_FILE_CHOOSER(w);
  }
  return nullptr;
}

std::string readAll(const std::string& p) {
  // Reads the whole file as binary; a file that cannot be opened gives an empty string.
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A chunked attachment on the relay is saved through the save dialog: the
// suggested name has no path parts, the chunks are joined in order and the
// file is private. A file that appears at the chosen name while the
// attachment loads is replaced only when the user says so.
TEST_F(ComposeSend, SaveChunkedAttachment) {
  FakeRelay relay;
  // Chunks of 3004 and 2004 bytes; the manifest records their total, 5008, and their hashes in
  // order. Chunks and the serialized manifest are preloaded, and the attachment refers to the
  // manifest's hash.
  const std::string c1 = std::string(3000, 'A') + "eins", c2 = std::string(2000, 'B') + "zwei";
  auto shaOf = [](const std::string& s) { return base::hexEncode(cx1::crypto::Sha256(base::asBytes(s))); };
  core::Manifest m;
  m.Size = static_cast<std::int64_t>(c1.size() + c2.size());
  m.Chunks = {shaOf(c1), shaOf(c2)};
  const std::string manifest = *core::ManifestBytes(m);
  {
    std::lock_guard lock(relay.mu);
    relay.uploads = {c1, c2, manifest};
  }
  Parent parent;
  ComposeApp a(relay, parent.win);
  // The name carries ../ parts; the suggested name must be only its last component, "evil.bin".
  const core::Attachment att{shaOf(manifest), "../../.config/evil.bin", m.Size, true, 2};

  // The chooser opens in the working directory: the test's own.
  const auto cwd = std::filesystem::current_path();
  // Back restores the previous working directory when the test leaves, including an early return
  // from a failed ASSERT.
  std::filesystem::current_path(dir_);
  struct Back {
    std::filesystem::path p;
    ~Back() { std::filesystem::current_path(p); }
  } back{cwd};
  app::saveAttachment(*a.a, att);
  GtkFileChooser* fc = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (fc = visibleChooser()) != nullptr; }));
  char* suggested = gtk_file_chooser_get_current_name(fc);
  EXPECT_STREQ(suggested, "evil.bin");
  g_free(suggested);
  const std::string out = dir_ + "/gespeichert.bin";
  // After renaming, the wait lasts until the chooser's file resolves to dir_/gespeichert.bin; the
  // failure message shows the chooser's current file and name.
  gtk_file_chooser_set_current_name(fc, "gespeichert.bin");
  // The chooser takes the name once it has loaded the folder.
  ASSERT_TRUE(spinUntil([&] {
    GFile* sel = gtk_file_chooser_get_file(fc);
    char* p = sel ? g_file_get_path(sel) : nullptr;
    bool ok = p && out == p;
    g_free(p);
    if (sel) g_object_unref(sel);
    return ok;
  })) << [&] {
    GFile* sel = gtk_file_chooser_get_file(fc);
    char* p = sel ? g_file_get_path(sel) : nullptr;
    char* n = gtk_file_chooser_get_current_name(fc);
    std::string r = std::string("file=") + (p ? p : "null") + " name=" + (n ? n : "null");
    g_free(p);
    g_free(n);
    return r;
  }();
  // Accepting starts the download; the toast marks its end, and the failure message reports
  // whether the progress window and the chooser are still up and how many requests the relay saw.
  gtk_dialog_response(GTK_DIALOG(fc), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spinUntil([&] { return !a->toasts.empty(); }, 60s))
      << "progress: " << (toplevelTitled("Anhang speichern") != nullptr) << " chooser: " << (visibleChooser() != nullptr)
      << " requests: " << relay.server.requests().size();
  EXPECT_EQ(a->toasts, std::vector<std::string>{"„gespeichert.bin“ gespeichert"});
  // == inside EXPECT_TRUE prints no contents on a mismatch, keeping the 5008-byte strings out of
  // the output; the chunks must appear in manifest order.
  EXPECT_TRUE(readAll(out) == c1 + c2);
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Mode 0600: readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(spinUntil([] { return toplevelTitled("Anhang speichern") == nullptr; })) << "progress dialog stays";
  // Only the saved file is left, so nothing else written while downloading remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "a temporary file was left";

  // spaeter.bin is created before saveAttachmentTo runs, standing for a file that appeared at the
  // chosen name; the save must ask, Abbrechen keeps the old content and Ersetzen writes the
  // attachment.
  for (std::string reply : {"Abbrechen", "Ersetzen"}) {
    SCOPED_TRACE(reply);
    const std::string later = dir_ + "/spaeter.bin";
    std::ofstream(later) << "schon da";
    a->toasts.clear();
    app::saveAttachmentTo(*a.a, att, later, false);
    ASSERT_TRUE(spinUntil([] { return messageDialog() != nullptr; }, 60s));
    EXPECT_STREQ(adw_message_dialog_get_heading(messageDialog()), "„spaeter.bin“ gibt es inzwischen. Ersetzen?");
    answer(reply);
    if (reply == "Ersetzen") {
      ASSERT_TRUE(spinUntil([&] { return !a->toasts.empty(); }));
      EXPECT_TRUE(readAll(later) == c1 + c2);
    } else {
      spinIdle();
      EXPECT_EQ(readAll(later), "schon da");
    }
    spinIdle();
    // Two entries, gespeichert.bin and spaeter.bin, after either answer.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2) << "a temporary file was left";
  }
}

// ---- address book and settings pages ----

// Every button of the page lies inside it, at a width the page has in a
// 800×600 window (beside the sidebar) and at the default 1200×760.
void expectButtonsInside(GtkWidget* page, int width, const std::string& where) {
  // The page goes into a throwaway window of the given width and 520 high; checks run once it has
  // a width and pending layout has drained.
  GtkWidget* w = gtk_window_new();
  gtk_window_set_child(GTK_WINDOW(w), page);
  gtk_window_set_default_size(GTK_WINDOW(w), width, 520);
  gtk_window_present(GTK_WINDOW(w));
  ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_width(page) > 0; }));
  spinIdle();
  int minW = 0;
  // The minimum width must fit and the allocated width must equal the window's, so nothing forced
  // the page wider.
  gtk_widget_measure(page, GTK_ORIENTATION_HORIZONTAL, -1, &minW, nullptr, nullptr, nullptr);
  EXPECT_LE(minW, width) << where;
  EXPECT_EQ(gtk_widget_get_width(page), width) << where;
  int checked = 0;
  std::vector<GtkWidget*> bs;
  collect(page, GTK_TYPE_BUTTON, bs);
  for (GtkWidget* b : bs) {
    // Unmapped buttons are not on screen and switches are skipped; every other button must lie
    // inside the page horizontally and not below it, with half a pixel of slack for fractional
    // bounds.
    if (!gtk_widget_get_mapped(b) || GTK_IS_SWITCH(b)) continue;
    graphene_rect_t r;
    ASSERT_TRUE(gtk_widget_compute_bounds(b, page, &r));
    const char* l = gtk_button_get_label(GTK_BUTTON(b));
    EXPECT_GE(r.origin.x, 0) << where << ": " << (l ? l : "?");
    EXPECT_LE(r.origin.x + r.size.width, gtk_widget_get_width(page) + 0.5) << where << ": " << (l ? l : "?");
    EXPECT_LE(r.origin.y + r.size.height, gtk_widget_get_height(page) + 0.5) << where << ": " << (l ? l : "?");
    checked++;
  }
  // At least one button was checked, so a pass over no buttons cannot succeed.
  EXPECT_GT(checked, 0) << where;
  // The extra reference keeps the page alive when the window drops its child, so the same page can
  // be measured again at the next width.
  g_object_ref(page);
  gtk_window_set_child(GTK_WINDOW(w), nullptr);
  gtk_window_destroy(GTK_WINDOW(w));
  spinIdle();
}

TEST(ContactsPage, OwnListBoundToIdsFitsNarrowWidths) {
  FakeRelay relay;
  Parent parent;
  ComposeApp a(relay, parent.win);
  // Saves a contact under the App lock; the long address gives text that has to wrap at narrow
  // widths.
  auto save = [&](const std::string& id, const std::string& name) {
    core::Contact c;
    c.ID = id;
    c.Name = name;
    c.Email = name.substr(0, name.find(' ')) + "@example.invalid";
    c.Pubkey = std::string(66, 'a');
    c.Addr = "Eine sehr lange Anschrift, die auf schmalen Seiten umbrechen muss, 12345 Irgendwo im Land";
    std::scoped_lock lock(a->mu);
    a->st.doc.SaveContact(c);
  };
  // With no contacts no IDs are listed; gtk_widget_get_child_visible tells whether the stack shows
  // the "Keine Kontakte" page.
  app::ContactsPage empty(*a.a);
  EXPECT_TRUE(empty.shownIDs().empty());
  std::vector<GtkWidget*> pages;
  collect(empty.widget(), ADW_TYPE_STATUS_PAGE, pages);
  // The stack shows the hint, not the (empty) list.
  bool hint = false;
  for (GtkWidget* p : pages)
    if (std::string(adw_status_page_get_title(ADW_STATUS_PAGE(p))) == "Keine Kontakte")
      hint = gtk_widget_get_child_visible(p);
  EXPECT_TRUE(hint);

  save("c2", "Jonas Muster");
  save("c1", "Clara Testfall");
  app::ContactsPage page(*a.a);
  // Saved as c2 then c1 but listed c1, c2: the list is sorted, not in save order.
  EXPECT_EQ(page.shownIDs(), (std::vector<std::string>{"c1", "c2"}));
  std::vector<GtkWidget*> labels;
  collect(page.widget(), GTK_TYPE_LABEL, labels);
  auto hasLabel = [&](const std::string& text) {
    std::vector<GtkWidget*> ls;
    collect(page.widget(), GTK_TYPE_LABEL, ls);
    for (GtkWidget* l : ls)
      if (labelText(l) == text) return true;
    return false;
  };
  EXPECT_TRUE(hasLabel("2 Kontakte"));
  // Opening c2 shows its card; the count label reads "Kontakte", and "Kontakt" for a single one.
  page.showContact("c2");
  EXPECT_TRUE(hasLabel("📇 Jonas Muster"));

  // Another device adds a contact that sorts first: the card and the
  // selection stay with Jonas, not with the second position.
  save("c0", "Anna Zuerst");
  // The App is told of the change first, then the page rebuilds its list; the card stays on c2
  // though c2 moved from second to third place.
  a->modelChanged();
  page.modelChanged();
  EXPECT_EQ(page.shownIDs(), (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_TRUE(hasLabel("📇 Jonas Muster"));
  EXPECT_TRUE(hasLabel("3 Kontakte"));
  {
    std::scoped_lock lock(a->mu);
    a->st.doc.DelContact("c1");
    a->st.doc.DelContact("c0");
  }
  // Two deletions under the lock, then one refresh: only c2 remains and the count is singular.
  page.modelChanged();
  EXPECT_EQ(page.shownIDs(), std::vector<std::string>{"c2"});
  EXPECT_TRUE(hasLabel("1 Kontakt"));

  // Both pages are checked at 600 and 1020 pixels.
  expectButtonsInside(page.widget(), 600, "Adressbuch 600 px");
  expectButtonsInside(page.widget(), 1020, "Adressbuch 1020 px");
  app::SettingsPage settings(*a.a);
  expectButtonsInside(settings.widget(), 600, "Einstellungen 600 px");
  expectButtonsInside(settings.widget(), 1020, "Einstellungen 1020 px");
}

}  // namespace

// gtest takes its flags first; the environment is set before GTK starts so GTK and GLib read these
// values.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GTK's own file chooser, so the test can drive it; no portal under Xvfb.
  ::setenv("GTK_USE_PORTAL", "0", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  // A private data directory: the file chooser records recent files there.
  char dataTmpl[] = "/tmp/tovra-widget-data-XXXXXX";
  // The data directory is made before GTK starts; failing to create it ends the run with 1.
  if (!::mkdtemp(dataTmpl)) return 1;
  ::setenv("XDG_DATA_HOME", dataTmpl, 1);
  // Without a display gtk_init_check fails, and the run exits with 1 and a hint instead of failing
  // in the first test.
  if (!gtk_init_check()) {
    std::fprintf(stderr, "no display: run under xvfb-run -a\n");
    return 1;
  }
  g_set_prgname("tovra-test");
  g_set_application_name("tovra-test");
  // libadwaita is initialized after GTK, for the widgets the dialogs use.
  adw_init();
  int rc = RUN_ALL_TESTS();
  // The private data directory is removed after all tests, whatever their results.
  std::filesystem::remove_all(dataTmpl);
  return rc;
}
