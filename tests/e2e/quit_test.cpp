// The real tovra loses nothing when its pushes fail: a read mark whose push the
// relay refuses is kept through the normal shutdown and goes out at the next
// start, seen by another device (tovra-cli) on the relay.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/e2e/desktop_fixture.h"
#include "tests/fault/fault_proxy.h"

namespace {

using namespace std::chrono_literals;

class Quit : public e2e::Desktop {
 protected:
  testproc::Output atspi(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", e2e::kSource + "/tests/e2e/atspi.py"});
    return testproc::run(args, "",
                         {{"DISPLAY", xvfb_.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                          {"GDK_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "\x01unset"}});
  }
};

TEST_F(Quit, ChangeWhosePushFailedGoesOutAtTheNextStart) {
  testrelay::Relay relay;
  auto seeded = seedWorkspace(relay);
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  faultproxy::FaultProxy proxy(std::stoi(relay.url().substr(relay.url().rfind(':') + 1)));
  // The desktop reaches the relay through the proxy; the CLI goes direct.
  const std::string cfgPath = relay.dir() + "/demo-proxy.json";
  {
    std::ifstream in(relay.dir() + "/demo.json");
    auto cfg = nlohmann::json::parse(in);
    cfg["relay"] = proxy.url();
    std::ofstream(cfgPath) << cfg.dump();
  }
  proxy.failPut = true;
  // The accessibility registry, started by the bus, acts in this session's X server.
  ASSERT_EQ(testproc::run({"/usr/bin/gdbus", "call", "--address", bus_.address(), "--dest", "org.freedesktop.DBus",
                           "--object-path", "/org/freedesktop/DBus", "--method",
                           "org.freedesktop.DBus.UpdateActivationEnvironment",
                           "{'DISPLAY': '" + xvfb_.display() + "'}"})
                .status,
            0);

  // The demo opens "Seed 2" after the first poll: a read mark, pushed by the
  // app's own timer, which the proxy refuses.
  auto& first = startTovra(cfgPath, {{"TOVRA_DEMO", "1"}});
  ASSERT_TRUE(e2e::waitForLog(first, "openMail ", 60s));
  for (int i = 0; i < 120 && proxy.putsFailed.load() == 0; i++) std::this_thread::sleep_for(500ms);
  ASSERT_GT(proxy.putsFailed.load(), 0) << first.log();
  // The close waits for the flush; it fails, and the window says so until the
  // user has read it.
  first.Signal(SIGTERM);
  ASSERT_TRUE(e2e::waitForLog(first, "shutdown: Hinweis — Änderungen nicht übertragen", 60s)) << first.log();
  const std::string tree = atspi({"dump", "tovra"}).out;
  EXPECT_NE(tree.find("Änderungen konnten nicht übertragen werden. Sie sind gespeichert und gehen beim nächsten "
                      "Start hinaus."),
            std::string::npos)
      << tree;
  // The response button's accessible name repeats its label.
  EXPECT_EQ(atspi({"press", "tovra", "OK OK"}).status, 0) << atspi({"dump", "tovra"}).out;
  EXPECT_EQ(first.Wait(60s), 0);
  EXPECT_EQ(e2e::countOf(first.log(), "shutdown: Hinweis ohne Antwort geschlossen"), 0) << first.log();
  EXPECT_EQ(e2e::linesWith(first.log(), "shutdown: cache loeschen (").size(), 1u) << first.log();
  EXPECT_EQ(e2e::countOf(first.log(), "WARN: Änderungen nicht übertragen — sie bleiben in "), 1) << first.log();

  proxy.failPut = false;
  auto& second = startTovra(cfgPath, {});
  EXPECT_TRUE(e2e::waitForLog(second, "push ok: ", 60s)) << second.log();
  // Both runs write the same log file, so the one-shutdown check of
  // closeGracefully does not apply to the second.
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(60s), 0);

  auto inbox = testproc::run({e2e::kBin + "/tovra-cli", "--config", relay.dir() + "/demo.json", "inbox", "--json"});
  ASSERT_EQ(inbox.status, 0) << inbox.err;
  bool seen = false;
  for (const auto& m : nlohmann::json::parse(inbox.out))
    if (m["subject"].get<std::string>().starts_with("Seed 2")) {
      seen = true;
      EXPECT_TRUE(m["read"].get<bool>()) << inbox.out;
    }
  EXPECT_TRUE(seen) << inbox.out;
}

}  // namespace
