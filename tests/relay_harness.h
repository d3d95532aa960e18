#pragma once
// tovra-relay as a real process on a loopback port chosen by the kernel, for the
// relay's own tests and for the client's integration tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/process.h"

namespace testrelay {

// The programs under test: the build tree's, or installed ones when
// TOVRA_E2E_BIN_DIR names their directory (scripts/test-deb).
inline std::string binDir() {
  const char* dir = std::getenv("TOVRA_E2E_BIN_DIR");
  return dir && *dir ? dir : TOVRA_BIN_DIR;
}

inline const std::string kRelay = binDir() + "/tovra-relay";

// The relay may close a connection while a refused body is still being sent; the
// client should see a write error then, not die from SIGPIPE.
inline const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovra-relay-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// tovra-relay with the given arguments, run to its end.
inline testproc::Output relayCmd(std::vector<std::string> args) {
  args.insert(args.begin(), kRelay);
  return testproc::run(args);
}

// `tovra-relay serve` on 127.0.0.1 port 0; the constructor returns once the relay
// printed its "listening on" line. Its log (stderr) goes to a file.
class RelayProcess {
 public:
  RelayProcess(const std::string& db, const std::vector<std::string>& extra = {},
               const std::string& listen = "127.0.0.1:0")
      : logPath_(db + ".log") {
    std::vector<std::string> argv = {kRelay, "serve", "--db", db, "--listen", listen};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Everything the child needs is made before fork: only async-signal-safe
    // calls run between fork and exec.
    int errFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int out[2];
    if (errFd < 0 || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(errFd, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    close(errFd);
    close(out[1]);
    outFd_ = out[0];
    std::string line = readLine();
    const std::string prefix = "listening on 127.0.0.1:";
    if (!line.starts_with(prefix)) {
      Stop();
      throw std::runtime_error("relay did not start: " + line + " / log: " + log());
    }
    port_ = std::stoi(line.substr(prefix.size()));
  }
  ~RelayProcess() { Stop(); }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return readFileText(logPath_); }

  // SIGTERM, then waits at most `limit`; false (and SIGKILL) when the relay
  // was still running then. The exit status goes to *status.
  bool StopWithin(std::chrono::milliseconds limit, int* status) {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + limit;
    int st = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= until) {
        Kill();
        return false;
      }
      usleep(10000);
    }
    reaped(st);
    if (status) *status = status_;
    return true;
  }

  // SIGKILL and wait: the relay dies wherever it is.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped(st);
  }

  // SIGTERM and wait; the exit status, or -1 when the relay died from a signal.
  int Stop() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped(st);
    return status_;
  }

 private:
  void reaped(int st) {
    pid_ = -1;
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // The first stdout line. The 60-second bound only keeps a broken relay from
  // hanging the test run.
  std::string readLine() {
    std::string line;
    char c;
    while (line.empty() || line.back() != '\n') {
      pollfd p{outFd_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return line;
      if (read(outFd_, &c, 1) != 1) return line;
      line += c;
    }
    line.pop_back();
    return line;
  }

  std::string logPath_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  int port_ = 0;
  int status_ = -1;
};

// A relay with its own database in a fresh temporary directory, removed afterwards.
class Relay {
 public:
  explicit Relay(const std::vector<std::string>& extra = {})
      : db_(dir_.path() + "/relay.db"), proc_(db_, extra), url_("http://127.0.0.1:" + std::to_string(proc_.port())) {}

  const std::string& url() const { return url_; }
  const std::string& db() const { return db_; }
  const std::string& dir() const { return dir_.path(); }
  std::string log() const { return proc_.log(); }

  // An admin command on the database ("account", "add", …).
  testproc::Output admin(std::vector<std::string> args) const {
    args.push_back("--db");
    args.push_back(db_);
    return relayCmd(std::move(args));
  }

  void addAccount(const std::string& name, const std::string& pubHex, long balanceSats, long postageSats) const {
    auto o = admin({"account", "add", name, "--pubkey", pubHex, "--balance-sats", std::to_string(balanceSats),
                    "--postage-sats", std::to_string(postageSats)});
    if (o.status != 0) throw std::runtime_error("account add " + name + ": " + o.err);
  }

 private:
  TempDir dir_;  // first: it outlives the process that writes into it
  std::string db_;
  RelayProcess proc_;
  std::string url_;
};

}  // namespace testrelay
