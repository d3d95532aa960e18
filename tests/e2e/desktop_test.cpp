// The desktop client end to end: a real tovra-relay, seed mails sent with tovra-cli
// by the same script `make run` uses, and the real tovra in an Xvfb of its own,
// driven by its demo and self-check modes and judged by its log and a screenshot.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/secure.h"
#include "cx1/crypto.h"

#include "tests/e2e/desktop_fixture.h"
#include "tests/testdata.h"

namespace {

using namespace std::chrono_literals;

using e2e::Desktop;
using e2e::kBin;
using e2e::kSource;
using e2e::sha256Hex;

TEST_F(Desktop, SeedMailsOpenSanitisedWithoutNetwork) {
  testrelay::Relay relay;
  e2e::ConnectionCounter remote;
  auto seeded = seedWorkspace(relay, "http://127.0.0.1:" + std::to_string(remote.port()));
  ASSERT_EQ(seeded.status, 0) << seeded.err << "\nrelay log:\n" << relay.log();

  auto& tovra = startTovra(relay.dir() + "/demo.json", {{"TOVRA_DEMO", "1"}, {"TOVRA_DOMCHECK", "1"}});
  ASSERT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet"));
  EXPECT_TRUE(e2e::waitForLog(tovra, "neu: ", 60s, 3));
  auto fresh = e2e::linesWith(tovra.log(), "neu: ");
  EXPECT_EQ(fresh.size(), 3u);
  for (const char* seed : {"Seed 1", "Seed 2", "Seed 3"}) {
    int n = 0;
    for (const auto& l : fresh) n += l.find(std::string("subj=\"") + seed) != std::string::npos;
    EXPECT_EQ(n, 1) << seed;
  }

  // The demo opens Seed 2 a second after the first poll and Seed 3 twelve seconds later.
  ASSERT_TRUE(e2e::waitForLog(tovra, "openMail ", 60s, 2));
  auto opened = e2e::linesWith(tovra.log(), "openMail ");
  ASSERT_GE(opened.size(), 2u);
  EXPECT_NE(opened[0].find("subj=\"Seed 2"), std::string::npos) << opened[0];
  EXPECT_NE(opened[1].find("subj=\"Seed 3"), std::string::npos) << opened[1];

  // The inline image of Seed 2 came through the private scheme from the relay.
  const std::string logoSha = sha256Hex(kSource + "/scripts/demo/logo.png");
  EXPECT_TRUE(e2e::waitForLog(tovra, "scheme-fetch ok " + logoSha.substr(0, 12)));

  ASSERT_TRUE(e2e::waitForLog(tovra, "DOMCHECK "));
  auto checks = e2e::linesWith(tovra.log(), "DOMCHECK ");
  ASSERT_EQ(checks.size(), 1u);
  const std::string& line = checks[0];
  auto dom = nlohmann::json::parse(line.substr(line.find("DOMCHECK ") + 9), nullptr, false);
  ASSERT_TRUE(dom.is_object()) << line;
  EXPECT_EQ(dom["mailStyles"], 0) << line;
  EXPECT_EQ(dom["scripts"], 0) << line;
  EXPECT_EQ(dom["onclickAttrs"], 0) << line;
  EXPECT_EQ(dom["jsHrefs"], 0) << line;
  ASSERT_TRUE(dom["imgSrcs"].is_array()) << line;
  bool inlineShown = false;
  for (const auto& src : dom["imgSrcs"]) {
    std::string s = src.get<std::string>();
    EXPECT_TRUE(s.starts_with("cx-mail:") || s.starts_with("data:")) << s;
    // The check cuts every source to 60 characters.
    if (s == ("cx-mail://blob/" + logoSha).substr(0, 60)) inlineShown = true;
  }
  EXPECT_TRUE(inlineShown) << line;
  ASSERT_TRUE(dom["probeBg"].is_string()) << line;
  EXPECT_NE(dom["probeBg"], "rgb(255, 255, 0)") << line;
  ASSERT_TRUE(dom["h2Color"].is_string()) << line;
  EXPECT_NE(dom["h2Color"], "rgb(255, 0, 0)") << line;

  // Seed 3 with its photo thumbnail is in the reader once its page finished
  // loading; painting follows a moment later.
  EXPECT_TRUE(e2e::waitForLog(tovra, "scheme-fetch ok " + sha256Hex(kSource + "/scripts/demo/foto.png").substr(0, 12)));
  EXPECT_TRUE(e2e::waitForLog(tovra, "load-changed event=3", 60s, 2));
  std::this_thread::sleep_for(3s);
  screenshot("mail-open.png");
  closeGracefully();
  EXPECT_EQ(remote.count(), 0) << "the reader contacted the remote image's host";
  // The counter itself works: a connection of our own is seen.
  EXPECT_EQ(testproc::run({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(remote.port())}).status, 0);
  for (int i = 0; i < 50 && remote.count() == 0; i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(remote.count(), 1);
}

// The wrapped key of the shared vectors, registered on a fresh relay.
struct WrappedAccount {
  testrelay::Relay relay;
  std::string keyfile = testdata::path("interop/keys/alice_v1.cxkey");
  std::string passphrase;
  std::string config;

  explicit WrappedAccount(const std::string& dir) {
    for (const auto& k : testdata::manifest()["key_files"])
      if (k["file"] == "keys/alice_v1.cxkey") passphrase = k["passphrase"];
    auto pub = testproc::run({kBin + "/tovra-cli", "key", "pub", "--keyfile", keyfile}, "",
                             {{"QUORV_KEYPASS", passphrase}});
    if (pub.status != 0) throw std::runtime_error("key pub: " + pub.err);
    relay.addAccount("alice", pub.out.substr(0, pub.out.find('\n')), 1000, 10);
    config = dir + "/alice.json";
    nlohmann::ordered_json j{{"relay", relay.url()}, {"name", "alice"}, {"keyfile", keyfile}, {"tor_socks", ""}};
    std::ofstream(config) << j.dump(2);
  }
};

// Also sends one mail through the compose dialog and closes the window before
// the delayed push: the sent item must still reach the relay.
TEST_F(Desktop, WrappedKeyWithPassphraseInEnvironment) {
  WrappedAccount acc(home_.path());
  auto& tovra = startTovra(acc.config, {{"QUORV_KEYPASS", acc.passphrase},
                                        {"TOVRA_TEST_COMPOSE", "alice\nE2E-Betreff\nHallo von mir selbst"}});
  ASSERT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet"));
  EXPECT_EQ(tovra.log().find("login: Prompt"), std::string::npos);
  ASSERT_TRUE(e2e::waitForLog(tovra, "send ok: msg="));
  closeGracefully();
  EXPECT_TRUE(e2e::waitForLog(tovra, "push ok: version 0 -> 1", 5s)) << tovra.log();

  auto sent = testproc::run({kBin + "/tovra-cli", "sent"}, "",
                            {{"QUORV_KEYPASS", acc.passphrase}, {"TOVRA_CONFIG", acc.config}});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("E2E-Betreff"), std::string::npos) << sent.out;
}

TEST_F(Desktop, WrappedKeyUnlockedInDialogAfterTwoWrongTries) {
  WrappedAccount acc(home_.path());
  auto& tovra = startTovra(acc.config, {{"TOVRA_TEST_PASSPHRASES", "wrong1\nwrong2\n" + acc.passphrase}});
  ASSERT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet"));
  std::string log = tovra.log();
  EXPECT_EQ(e2e::countOf(log, "Keyfile ist gewrappt — Passphrase-Dialog wird angezeigt"), 1);
  EXPECT_EQ(e2e::countOf(log, "login: Prompt für Keyfile"), 1);
  EXPECT_EQ(e2e::countOf(log, "Falsche Passphrase — crypto: wrong passphrase or corrupted file"), 2);
  auto unlocked = log.find("login: Keyfile entsperrt");
  ASSERT_NE(unlocked, std::string::npos);
  EXPECT_LT(log.rfind("Falsche Passphrase"), unlocked);
  EXPECT_LT(unlocked, log.find("UI steht"));
  closeGracefully();
}

// A key wrapped under the empty passphrase: Enter on the empty entry is a
// passphrase like any other, and the window comes up.
TEST_F(Desktop, KeyWrappedUnderEmptyPassphraseUnlocksInDialog) {
  testrelay::Relay relay;
  const std::string pem = testdata::readText("interop/keys/bob.pem");
  auto priv = cx1::crypto::LoadPrivatePEM(base::asBytes(pem));
  ASSERT_TRUE(priv);
  relay.addAccount("bob", base::hexEncode(cx1::crypto::PublicBytes(*priv)), 1000, 10);
  const std::string keyfile = home_.path() + "/leer.cxkey";
  std::ofstream(keyfile) << e2e::wrapV1(pem, "");
  const std::string config = home_.path() + "/bob.json";
  std::ofstream(config) << nlohmann::ordered_json{
      {"relay", relay.url()}, {"name", "bob"}, {"keyfile", keyfile}, {"tor_socks", ""}}.dump(2);
  auto& tovra = startTovra(config, {{"TOVRA_TEST_PASSPHRASES", ""}});
  ASSERT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet")) << tovra.log();
  std::string log = tovra.log();
  EXPECT_EQ(e2e::countOf(log, "login: Prompt für Keyfile"), 1);
  EXPECT_EQ(e2e::countOf(log, "login: Keyfile entsperrt"), 1);
  EXPECT_EQ(log.find("abgebrochen"), std::string::npos);
  closeGracefully();
}

// A key file wrapped for passkey login: no dialog that could never succeed,
// but one clear line and status 1, with or without a passphrase given.
TEST_F(Desktop, PasskeyOnlyKeyEndsAtOnceWithoutDialog) {
  const std::string keyfile = home_.path() + "/passkey.cxkey";
  std::ofstream(keyfile) << "CXKEY1$PRF$" + base::base64Encode(base::randomBytes(24)) + "$" +
                                base::base64Encode(base::randomBytes(120)) + "\n";
  const std::string config = home_.path() + "/passkey.json";
  std::ofstream(config) << nlohmann::ordered_json{
      {"relay", "http://127.0.0.1:9"}, {"name", "p"}, {"keyfile", keyfile}, {"tor_socks", ""}}.dump(2);
  const std::string message = "keyfile: " + keyfile +
                              " ist für die Anmeldung mit einem Passkey gewrappt — tovra bietet keine "
                              "Passkey-Anmeldung";
  int run = 0;
  for (const char* pass : {"\x01unset", "irgendwas"}) {
    SCOPED_TRACE(pass);
    run++;
    auto& tovra = startTovra(config, {{"QUORV_KEYPASS", pass}});
    EXPECT_EQ(tovra.Wait(60s), 1);
    const std::string log = tovra.log();
    EXPECT_EQ(e2e::countOf(log, message), run) << log;
    EXPECT_EQ(log.find("Passphrase-Dialog"), std::string::npos) << log;
    EXPECT_EQ(log.find("login: Prompt"), std::string::npos) << log;
    EXPECT_EQ(log.find("start: account="), std::string::npos) << log;
  }
}

// The demo account's plain key made readable by others, and its relay URL
// written with a trailing slash: the log warns about the key (once), and the
// client talks to the relay all the same (the seed mails arrive).
TEST_F(Desktop, ExposedPlainKeyWarnsAndRelayURLWithSlashWorks) {
  testrelay::Relay relay;
  auto seeded = seedWorkspace(relay);
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  const std::string config = relay.dir() + "/demo.json";
  auto j = nlohmann::ordered_json::parse(testrelay::readFileText(config));
  j["relay"] = relay.url() + "/";
  std::ofstream(config) << j.dump(2);
  const std::string keyfile = j["keyfile"];
  ASSERT_EQ(chmod(keyfile.c_str(), 0644), 0);

  auto& tovra = startTovra(config, {});
  ASSERT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet"));
  EXPECT_TRUE(e2e::waitForLog(tovra, "neu: ", 60s, 3)) << tovra.log();
  const std::string log = tovra.log();
  auto warns = e2e::linesWith(log, "WARN: Schlüsseldatei " + keyfile + " ist für andere lesbar (Modus 0644)");
  EXPECT_EQ(warns.size(), 1u) << log;
  EXPECT_EQ(log.find("sync-fehler"), std::string::npos) << log;
  EXPECT_NE(log.find("relay=" + relay.url() + " "), std::string::npos) << log;
  closeGracefully();
}

}  // namespace
