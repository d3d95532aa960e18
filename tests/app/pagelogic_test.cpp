// The address book's field table, the settings save decisions, the autostart
// entry and the statement's row texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/pagelogic.h"
#include "base/file.h"

namespace {

namespace fs = std::filesystem;

// Makes a fresh, uniquely named directory under the system temp directory and deletes it with
// everything in it when the object goes out of scope. Each test therefore writes into a tree of
// its own.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tovra-pages-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a mutable
    // std::string whose data() buffer is passed in. A null return means no directory was created.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path = tmpl;
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads a whole file into a string. A file that cannot be opened yields an empty string, not an
// error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets an environment variable for one scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  // Saves the previous value before changing anything. A null value unsets the variable rather
  // than setting it to an empty string.
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (value) setenv(name.c_str(), value, 1);
    else unsetenv(name.c_str());
  }
  // Puts the variable back as it was: the saved text is set again, or the variable is unset if it
  // did not exist before.
  ~EnvVar() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

TEST(ContactFields, TableOrderAndAccessByKey) {
  const char* keys[] = {"name", "given", "org",    "title",  "url",    "cell", "phone", "fax",
                        "email", "addr", "lnaddr", "btc",    "crypto", "pubkey", "pgp", "note"};
  // The sizes are asserted equal first, so the loop below cannot index past the end of either
  // array.
  ASSERT_EQ(app::abFields().size(), std::size(keys));
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_STREQ(app::abFields()[i].key, keys[i]);
  EXPECT_STREQ(app::abFields()[0].label, "Name (Anzeige)");
  EXPECT_STREQ(app::abFields()[13].label, "Public Key");

  core::Contact c;
  // Every key reaches its own field and no other.
  for (const auto& f : app::abFields()) app::setContactField(c, f.key, std::string("v-") + f.key);
  // Each field was given a value built from its own key. A key wired to the wrong field, or two
  // keys sharing one field, shows up here as a mismatch.
  for (const auto& f : app::abFields()) EXPECT_EQ(app::getContactField(c, f.key), std::string("v-") + f.key);
  EXPECT_EQ(c.Lnaddr, "v-lnaddr");
  EXPECT_EQ(c.PGP, "v-pgp");
  // This snapshot proves that unknown keys, including one that differs only in case, are ignored
  // and leave every field untouched.
  const core::Contact before = c;
  app::setContactField(c, "id", "x");
  app::setContactField(c, "Name", "x");  // keys are case-sensitive
  EXPECT_EQ(c, before);
  // Reading an unknown key returns an empty string, not an error.
  EXPECT_EQ(app::getContactField(c, "unknown"), "");
}

TEST(Statement, RowTextsAndKindLabels) {
  struct Case {
    core::StatementRow row;
    std::string want;
  } cases[] = {
      {{1, 0, "01.02.2026 10:00", "fee", "sat", -10000, -10, "abc123", std::nullopt},
       "01.02.2026 10:00 ·  Porto · -10 sats · abc123"},
      {{2, 0, "z", "topup", "", 0, 5000, "", 1.5}, "z · ⚡ Aufladung · 5000 sats · 1.5000 €"},
      {{3, 0, "z", "refund", "", 0, 10, "r", 0.0}, "z · ↩ Erstattung · 10 sats · 0.0000 € · r"},
      {{4, 0, "z", "signup", "", 0, 1, "", std::nullopt}, "z · 🔑 Porto-Vorschuss · 1 sats"},
      {{5, 0, "z", "withdraw", "", 0, -7, "", 0.12345}, "z · ⬇ Auszahlung · -7 sats · 0.1235 €"},
      {{6, 0, "z", "bonus", "", 0, 3, "", std::nullopt}, "z · bonus · 3 sats"},
      {{7, 0, "z", "drive", "sat", -1000000, -1000, "drive tier 1 GB", std::nullopt},
       "z · 💾 Speicher · -1000 sats · drive tier 1 GB"},
  };
  // Rows are joined with " · ". A kind without a label, such as bonus, falls back to its raw text.
  // The euro amount gets four decimals, so 0.12345 becomes 0.1235. An empty reference adds no
  // trailing part. The row's kind is streamed so that a failing case is named.
  for (const auto& c : cases) EXPECT_EQ(app::statementRowText(c.row), c.want) << c.row.Art;
}

// Surrounding whitespace and a leading minus are accepted. Anything that is not a whole decimal
// gives 0, including empty text, trailing letters and a fraction.
TEST(Settings, CacheTextIsADecimalOrZero) {
  struct {
    const char* text;
    std::int64_t want;
  } cases[] = {{"64", 64}, {" 100 ", 100}, {"abc", 0}, {"0", 0}, {"-5", -5}, {"", 0}, {"12x", 0}, {"1.5", 0}};
  for (const auto& c : cases) EXPECT_EQ(app::parseCacheMB(c.text), c.want) << c.text;
}

// Every settings test gets a config whose path lies in a fresh temp directory. Saving therefore
// writes a real file that can be loaded back, and that file does not exist before the first
// accepted save.
struct SettingsFixture : ::testing::Test {
  TempDir dir;
  core::Config cfg;
  void SetUp() override {
    // The relay values in the cases below are compared with this one to decide whether the relay
    // changed.
    cfg.Relay = "http://127.0.0.1:1";
    cfg.Name = "alice";
    cfg.Keyfile = "/k.pem";
    cfg.path = (dir.path / "config.json").string();
  }
};

TEST_F(SettingsFixture, RefusedInputChangesNothing) {
  // A relay made only of spaces counts as missing.
  auto out = app::saveSettingsTo(cfg, "   ", "", "10");
  EXPECT_EQ(out.refused, std::optional<std::string>("Relay-URL fehlt"));
  // A Tor address without a port, with port 0, or with a port above 65535 is refused.
  for (const char* tor : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000"}) {
    out = app::saveSettingsTo(cfg, "http://x", tor, "10");
    EXPECT_EQ(out.refused, std::optional<std::string>("Ungültige Tor-SOCKS5-Adresse (z. B. 127.0.0.1:9050)")) << tor;
  }
  // Only http and https URLs without a query or fragment are accepted. A bare host:port has no
  // scheme, so it is refused as well.
  for (const char* relay : {"ftp://x", "http://x/?a=1", "http://x#f", "127.0.0.1:8080"}) {
    out = app::saveSettingsTo(cfg, relay, "", "10");
    EXPECT_EQ(out.refused, std::optional<std::string>("Ungültige Relay-URL (http:// oder https://, ohne ? und #)"))
        << relay;
  }
  // After all these refusals the in-memory relay is still the fixture's, and no file has been
  // written.
  EXPECT_EQ(cfg.Relay, "http://127.0.0.1:1");
  EXPECT_FALSE(fs::exists(cfg.path));
  // A trailing slash is taken off before the URL is stored.
  out = app::saveSettingsTo(cfg, "http://127.0.0.1:1/", "", "0");
  ASSERT_FALSE(out.refused);
  EXPECT_EQ(cfg.Relay, "http://127.0.0.1:1");
}

// The cases run in order on one config, so each case's changes are judged against what the
// previous case saved. For example, the relay going from :1 to :2 gives only the restart toast.
// Setting a Tor proxy, and later clearing it, rebuilds the client.
TEST_F(SettingsFixture, WhichChangeTakesEffectWhen) {
  struct Case {
    const char *relay, *tor, *cache;
    bool rebuild;
    std::vector<std::string> toasts;
    std::int64_t storedCache;
  } cases[] = {
      // Nothing changed, cache 0: silent.
      {"http://127.0.0.1:1", "", "0", false, {}, 0},
      {"http://127.0.0.1:1", "", "abc", false, {}, 0},
      // -5 is stored as 0 but still reads as a cache change.
      {"http://127.0.0.1:1", "", "-5", false, {"Gespeichert — Cache-Größe gilt nach Neustart"}, 0},
      {"http://127.0.0.1:1", "", "64", false, {"Gespeichert — Cache-Größe gilt nach Neustart"}, 64},
      // Only a new relay: the old client stays.
      {"http://127.0.0.1:2", "", "0", false, {"Relay-Wechsel wirksam nach Neustart"}, 0},
      // Tor and relay at once: two toasts, the client is rebuilt.
      {"http://127.0.0.1:3", "socks5h://127.0.0.1:9050", "0", true,
       {"Tor-Einstellung aktiv (sofort)", "Relay-Wechsel wirksam nach Neustart"}, 0},
      // Tor back to empty rebuilds at once too.
      {"http://127.0.0.1:3", "", "7", true,
       {"Tor-Einstellung aktiv (sofort)", "Gespeichert — Cache-Größe gilt nach Neustart"}, 7},
  };
  for (const auto& c : cases) {
    auto out = app::saveSettingsTo(cfg, c.relay, c.tor, c.cache);
    ASSERT_FALSE(out.refused) << c.relay;
    // gtest streams this message only when the assertion fails, so saveError is dereferenced only
    // when it is set.
    ASSERT_FALSE(out.saveError) << out.saveError->message();
    EXPECT_EQ(out.rebuildClient, c.rebuild) << c.relay << " " << c.tor;
    EXPECT_EQ(out.toasts, c.toasts) << c.relay << " " << c.tor << " " << c.cache;
    EXPECT_EQ(cfg.CacheMB, c.storedCache);
    // The file holds what memory holds.
    auto loaded = core::LoadConfig(cfg.path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Relay, c.relay);
    EXPECT_EQ(loaded->TorSocks, c.tor);
    EXPECT_EQ(loaded->CacheMB, c.storedCache);
  }
  // The stored values already match these, so nothing changes. The log line is still produced, and
  // it quotes the Tor value so that an empty one stays visible.
  auto out = app::saveSettingsTo(cfg, "http://127.0.0.1:3", "", "7");
  EXPECT_EQ(out.logLine, "settings: relay=http://127.0.0.1:3 tor=\"\" cacheMB=7");
}

TEST_F(SettingsFixture, AFailedWriteIsReportedAndMemoryKeepsTheValues) {
  // Turning "sub" into a regular file makes creating the parent directory of config.json fail.
  cfg.path = (dir.path / "no-such-dir" / "sub" / "config.json").string();
  fs::create_directories(dir.path / "no-such-dir");
  std::ofstream(dir.path / "no-such-dir" / "sub") << "a file where a directory should be";
  auto out = app::saveSettingsTo(cfg, "http://new", "", "0");
  // A failed write brings back the error with no toasts and no rebuild. Even so, the in-memory
  // config already holds the new relay.
  ASSERT_TRUE(out.saveError);
  EXPECT_TRUE(out.toasts.empty());
  EXPECT_FALSE(out.rebuildClient);
  EXPECT_EQ(cfg.Relay, "http://new");
}

TEST(Autostart, EntryPathContentAndModes) {
  TempDir dir;
  // XDG_CONFIG_HOME sends the entry into the temp directory, and APPIMAGE fixes the program that
  // is written into Exec=.
  EnvVar xdg("XDG_CONFIG_HOME", dir.path.c_str());
  EnvVar appimage("APPIMAGE", "/opt/Tovra.AppImage");
  auto path = app::autostartDesktopPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (dir.path / "autostart" / "org.corvex.Tovra.desktop").string());
  // The fresh directory has no entry file yet, so autostart reads as off.
  EXPECT_FALSE(app::autostartEnabled());

  ASSERT_TRUE(app::setAutostart(true));
  EXPECT_TRUE(app::autostartEnabled());
  EXPECT_EQ(slurp(*path),
            "[Desktop Entry]\nType=Application\nName=corvex\nExec=/opt/Tovra.AppImage\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat sb {};
  ASSERT_EQ(::stat(path->c_str(), &sb), 0);
  // Only the permission bits are compared: 0644 for the entry and 0755 for the autostart directory
  // created for it.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir.path / "autostart").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);

  ASSERT_TRUE(app::setAutostart(false));
  EXPECT_FALSE(app::autostartEnabled());
  // Off when already off is fine.
  EXPECT_TRUE(app::setAutostart(false));

  // A directory in its place counts as off, and cannot be removed as the entry.
  fs::create_directories(*path);
  EXPECT_FALSE(app::autostartEnabled());
  // Removal fails because the entry path is now a directory, and setAutostart reports this as
  // false.
  EXPECT_FALSE(app::setAutostart(false));
}

TEST(Autostart, WithoutAppImageTheRunningProgramIsNamed) {
  // With APPIMAGE unset, the program named is the running executable, resolved through
  // /proc/self/exe to its canonical path.
  EnvVar appimage("APPIMAGE", nullptr);
  auto prog = app::autostartProgram();
  ASSERT_TRUE(prog);
  EXPECT_EQ(*prog, fs::canonical("/proc/self/exe").string());
  // An empty APPIMAGE is treated like an unset one. The guards are destroyed in reverse order:
  // this one unsets the variable again, then the first restores the original value.
  EnvVar empty("APPIMAGE", "");
  EXPECT_EQ(*app::autostartProgram(), fs::canonical("/proc/self/exe").string());
}

}  // namespace
