// No secret reaches the log or the disk: a fresh key, wrapped with a fresh
// passphrase, goes through the desktop client (unlocked from QUORV_KEYPASS,
// sending a mail), the demo seeding and tovra-cli's drive upload and download.
// Afterwards the logs, the configuration, the home with its config and cache
// directories, the relay's directory and whatever changed under /tmp are searched
// for the private scalar in hex, every line of the PEM text and the passphrase.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/file.h"
#include "cx1/crypto.h"
#include "tests/e2e/desktop_fixture.h"
#include "tests/testdata.h"

namespace {

namespace fs = std::filesystem;
using e2e::kBin;

struct Secret {
  std::string what;  // printed instead of the secret itself
  std::string text;
};

// Every regular file below root modified since `since` that holds one of the
// secrets, as "path: what". Files we may not read and special files are skipped.
void scan(const fs::path& root, fs::file_time_type since, const std::vector<Secret>& secrets,
          std::vector<std::string>& hits) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    if (it->last_write_time(fec) < since || fec) continue;
    if (it->file_size(fec) > (std::uintmax_t{256} << 20) || fec) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::string data((std::istreambuf_iterator<char>(in)), {});
    for (const auto& s : secrets)
      if (data.find(s.text) != std::string::npos) hits.push_back(it->path().string() + ": " + s.what);
  }
}

// The environment blocks of pid and of every process in its process group.
std::vector<std::pair<pid_t, std::string>> environsOfGroup(pid_t pgid) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (getpgid(pid) != pgid) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    out.emplace_back(pid, std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  return out;
}

using e2e::wrapV1;

class Secrets : public e2e::Desktop {};

TEST_F(Secrets, KeyAndPassphraseStayOffTheLogAndTheDisk) {
  const auto start = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  testrelay::Relay relay;
  ASSERT_EQ(seedWorkspace(relay).status, 0);

  // The fresh key: made by the CLI in a directory of its own, read, wrapped and
  // the plain file removed before anything else runs.
  const std::string pass = "Geheim-" + base::hexEncode(base::randomBytes(12));
  std::string pem;
  {
    testrelay::TempDir kd;
    auto made = testproc::run({kBin + "/tovra-cli", "key", "new", "--out", kd.path() + "/k.pem"});
    ASSERT_EQ(made.status, 0) << made.err;
    pem = testrelay::readFileText(kd.path() + "/k.pem");
  }
  auto priv = cx1::crypto::LoadPrivatePEM(base::asBytes(pem));
  ASSERT_TRUE(priv);
  std::vector<Secret> secrets = {{"the private scalar in hex", base::hexEncode(priv->Bytes())},
                                 {"the passphrase", pass}};
  {
    std::string upper = secrets[0].text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    secrets.push_back({"the private scalar in upper-case hex", upper});
  }
  std::istringstream lines(pem);
  int n = 0;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && !line.starts_with("-----")) secrets.push_back({"PEM line " + std::to_string(++n), line});
  ASSERT_GE(n, 2);

  const std::string keyfile = home_.path() + "/geheim.cxkey";
  ASSERT_TRUE(base::writeFile(keyfile, base::asBytes(wrapV1(pem, pass)), 0600));
  auto pub = testproc::run({kBin + "/tovra-cli", "key", "pub", "--keyfile", keyfile}, "", {{"QUORV_KEYPASS", pass}});
  ASSERT_EQ(pub.status, 0) << pub.err;
  EXPECT_EQ(pub.out.substr(0, 66), base::hexEncode(cx1::crypto::PublicBytes(*priv)));
  relay.addAccount("geheim", pub.out.substr(0, 66), 1000, 10);
  const std::string config = home_.path() + "/.config/corvex/config.json";
  fs::create_directories(fs::path(config).parent_path());
  {
    nlohmann::ordered_json j{{"relay", relay.url()}, {"name", "geheim"}, {"keyfile", keyfile}, {"tor_socks", ""}};
    std::ofstream(config) << j.dump(2);
  }
  const std::map<std::string, std::string> cliEnv = {{"QUORV_KEYPASS", pass}, {"TOVRA_CONFIG", config}};

  // The desktop client: unlocked from the environment, one mail sent through the
  // compose dialog to the demo account.
  auto& tovra = startTovra(config, {{"QUORV_KEYPASS", pass},
                                    {"TOVRA_TEST_COMPOSE", "demo\nGeheimtest\nNichts Geheimes hier"}});
  ASSERT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet"));
  ASSERT_TRUE(e2e::waitForLog(tovra, "send ok: msg="));
  // By now the web view's helper processes run; none of them, and not the client
  // itself, may still carry the passphrase in its environment block.
  auto envs = environsOfGroup(tovra.pid());
  EXPECT_GE(envs.size(), 2u) << "the web view's helper processes were not found";
  for (const auto& [pid, env] : envs) {
    EXPECT_EQ(env.find(pass), std::string::npos) << "passphrase in /proc/" << pid << "/environ";
    // The client's own block keeps the variable's name (its value is wiped); the
    // helpers are started after it was removed and must not have it at all.
    if (pid != tovra.pid()) {
      EXPECT_EQ(env.find("QUORV_KEYPASS="), std::string::npos) << "QUORV_KEYPASS in /proc/" << pid << "/environ";
    }
  }
  closeGracefully();

  // tovra-cli: a drive file up and down again, and the sent list.
  const std::string src = home_.path() + "/datei.bin";
  base::Bytes content = base::randomBytes(1500000);
  ASSERT_TRUE(base::writeFile(src, content, 0600));
  auto put = testproc::run({kBin + "/tovra-cli", "drive", "put", src}, "", cliEnv);
  ASSERT_EQ(put.status, 0) << put.err;
  const std::string id = put.out.substr(0, put.out.find('\n'));
  const std::string back = home_.path() + "/zurueck.bin";
  auto get = testproc::run({kBin + "/tovra-cli", "drive", "get", id, back}, "", cliEnv);
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(testrelay::readFileText(back), base::toString(content));
  auto sent = testproc::run({kBin + "/tovra-cli", "sent"}, "", cliEnv);
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("Geheimtest"), std::string::npos) << sent.out;
  for (const auto* o : {&pub, &put, &get, &sent})
    for (const auto& s : secrets) {
      EXPECT_EQ(o->out.find(s.text), std::string::npos) << "tovra-cli printed " << s.what;
      EXPECT_EQ(o->err.find(s.text), std::string::npos) << "tovra-cli printed " << s.what;
    }

  // The search works: the same scan finds a planted copy of each secret.
  {
    testrelay::TempDir planted;
    std::string all;
    for (const auto& s : secrets) all += s.text + "\n";
    ASSERT_TRUE(base::writeFile(planted.path() + "/x", base::asBytes(all), 0600));
    std::vector<std::string> found;
    scan(planted.path(), start, secrets, found);
    EXPECT_EQ(found.size(), secrets.size());
  }

  std::vector<std::string> hits;
  scan(home_.path(), start, secrets, hits);  // tovra.log, config, XDG config/cache/data
  scan(relay.dir(), start, secrets, hits);   // the relay's database, blobs and log, the demo workspace
  scan("/tmp", start, secrets, hits);
  std::string report;
  for (const auto& h : hits) report += h + "\n";
  EXPECT_TRUE(hits.empty()) << report;
}

// The passphrase typed into the login dialog (here by the test hook, which
// takes it from TOVRA_TEST_PASSPHRASES) is in no process's environment block
// once the window and the web view's helper processes run.
TEST_F(Secrets, DialogPassphraseIsInNoProcessEnvironment) {
  testrelay::Relay relay;
  const std::string pass = "Dialog-" + base::hexEncode(base::randomBytes(12));
  const std::string pem = testdata::readText("interop/keys/bob.pem");
  auto priv = cx1::crypto::LoadPrivatePEM(base::asBytes(pem));
  ASSERT_TRUE(priv);
  relay.addAccount("bob", base::hexEncode(cx1::crypto::PublicBytes(*priv)), 1000, 10);
  const std::string keyfile = home_.path() + "/bob.cxkey";
  ASSERT_TRUE(base::writeFile(keyfile, base::asBytes(wrapV1(pem, pass)), 0600));
  const std::string config = home_.path() + "/bob.json";
  {
    nlohmann::ordered_json j{{"relay", relay.url()}, {"name", "bob"}, {"keyfile", keyfile}, {"tor_socks", ""}};
    std::ofstream(config) << j.dump(2);
  }
  auto& tovra = startTovra(config, {{"TOVRA_TEST_PASSPHRASES", "falsch\n" + pass}});
  ASSERT_TRUE(e2e::waitForLog(tovra, "UI steht (1200x760), sync-loop gestartet"));
  EXPECT_TRUE(e2e::waitForLog(tovra, "login: Keyfile entsperrt"));
  // The reader's web view starts its helper processes with the window; wait
  // until they are there.
  std::vector<std::pair<pid_t, std::string>> envs;
  for (int i = 0; i < 300 && (envs = environsOfGroup(tovra.pid())).size() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GE(envs.size(), 2u) << "the web view's helper processes were not found";
  for (const auto& [pid, env] : envs) {
    EXPECT_EQ(env.find(pass), std::string::npos) << "passphrase in /proc/" << pid << "/environ";
    if (pid != tovra.pid()) {
      EXPECT_EQ(env.find("TOVRA_TEST_PASSPHRASES="), std::string::npos)
          << "TOVRA_TEST_PASSPHRASES in /proc/" << pid << "/environ";
    }
  }
  closeGracefully();
}

}  // namespace
