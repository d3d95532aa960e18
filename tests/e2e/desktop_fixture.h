#pragma once
// The fixture of the desktop end-to-end tests: one desktop session with its own X
// server, session bus and home directory, the client started in it, screenshots
// of it and the demo workspace seeded by the same script `make run` uses.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "base/encoding.h"
#include "base/secure.h"
#include "cx1/crypto.h"
#include "tests/e2e/desktop.h"
#include "tests/process.h"
#include "tests/relay_harness.h"

namespace e2e {

using namespace std::chrono_literals;

inline const std::string kBin = testrelay::binDir();  // TOVRA_E2E_BIN_DIR overrides the build tree
inline const std::string kSource = TOVRA_SOURCE_DIR;
inline const std::string kScreens = TOVRA_E2E_SCREENS;

inline std::string sha256Hex(const std::string& path) {
  return base::hexEncode(cx1::crypto::Sha256(base::asBytes(testrelay::readFileText(path))));
}

// A CXKEY1 key file text: PBKDF2-SHA256 (310000 rounds) of the passphrase,
// XChaCha20-Poly1305 around the PEM.
inline std::string wrapV1(const std::string& pem, const std::string& pass) {
  base::Bytes salt = base::randomBytes(16);
  auto k = cx1::crypto::Pbkdf2Sha256(base::asBytes(pass), salt, 310000, 32);
  auto sealed = cx1::crypto::Seal(k, base::asBytes(pem), {});
  if (!sealed) throw std::runtime_error("seal: " + sealed.error().message());
  base::ByteView s(*sealed);
  return "CXKEY1$" + base::base64Encode(salt) + "$" + base::base64Encode(s.first(24)) + "$" +
         base::base64Encode(s.subspan(24)) + "\n";
}

// One desktop session: its own X server, session bus and home directory. The
// client's log is printed when the test failed.
class Desktop : public ::testing::Test {
 protected:
  Desktop() : xvfb_(home_.path()), bus_(home_.path()) {
    std::filesystem::create_directories(home_.path() + "/run");
    std::filesystem::permissions(home_.path() + "/run", std::filesystem::perms::owner_all);
  }

  void TearDown() override {
    if (HasFailure() && tovra_) std::cerr << "---- tovra log ----\n" << tovra_->log() << "---- end ----\n";
  }

  // scripts/demo-workspace on the relay's directory; remoteUrl is the base of the
  // remote image in "Seed 2".
  testproc::Output seedWorkspace(const testrelay::Relay& relay, const std::string& remoteUrl = "http://127.0.0.1:9") {
    return testproc::run({"/bin/bash", kSource + "/scripts/demo-workspace", relay.dir(), relay.url()}, "",
                         {{"TOVRA_BIN_DIR", kBin}, {"TOVRA_DEMO_REMOTE_URL", remoteUrl}, {"QUORV_KEYPASS", "\x01unset"}});
  }

  // tovra with the given configuration and extra environment; its stderr goes to a
  // file in the session's home.
  e2e::Child& startTovra(const std::string& config, std::map<std::string, std::string> env) {
    env["DISPLAY"] = xvfb_.display();
    env["WAYLAND_DISPLAY"] = "\x01unset";
    env["GDK_BACKEND"] = "x11";
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_.address();
    env["HOME"] = home_.path();
    env["XDG_RUNTIME_DIR"] = home_.path() + "/run";
    env["XDG_CONFIG_HOME"] = home_.path() + "/.config";
    env["XDG_DATA_HOME"] = home_.path() + "/.local/share";
    env["XDG_CACHE_HOME"] = home_.path() + "/.cache";
    env["TOVRA_CONFIG"] = config;
    env.emplace("QUORV_KEYPASS", "\x01unset");
    env.emplace("TOVRA_DEMO", "\x01unset");
    env.emplace("TOVRA_DOMCHECK", "\x01unset");
    env.emplace("TOVRA_M3DEMO", "\x01unset");
    env.emplace("TOVRA_M3EXPECT_SHA", "\x01unset");
    env.emplace("TOVRA_TEST_PASSPHRASES", "\x01unset");
    tovra_ = std::make_unique<e2e::Child>(std::vector<std::string>{kBin + "/tovra"}, env, home_.path() + "/tovra.log");
    return *tovra_;
  }

  // SIGTERM closes the window through the normal shutdown path.
  void closeGracefully() {
    tovra_->Signal(SIGTERM);
    int status = tovra_->Wait(60s);
    EXPECT_EQ(status, 0) << "tovra did not exit cleanly after SIGTERM";
    std::string log = tovra_->log();
    auto shutdown = e2e::linesWith(log, "shutdown: cache loeschen (");
    ASSERT_EQ(shutdown.size(), 1u);
    EXPECT_TRUE(shutdown[0].ends_with(" Eintraege)")) << shutdown[0];
  }

  // A screenshot of the whole screen that must show more than a blank window.
  void screenshot(const std::string& name) {
    std::filesystem::create_directories(kScreens);
    std::string path = kScreens + "/" + name;
    auto shot = testproc::run({"/usr/bin/import", "-display", xvfb_.display(), "-window", "root", path});
    ASSERT_EQ(shot.status, 0) << shot.err;
    std::cout << "screenshot: " << path << "\n";
    // A blank window on the black root has two or three colours; antialiased
    // text, widgets and the mail's images bring thousands.
    auto info = testproc::run({"/usr/bin/identify", "-format", "%k", path});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_GT(std::stoi(info.out), 200) << path;
  }

  testrelay::TempDir home_;
  e2e::Xvfb xvfb_;
  e2e::SessionBus bus_;
  std::unique_ptr<e2e::Child> tovra_;
};

}  // namespace e2e
