#pragma once
// The pieces of an end-to-end run of the desktop client: an X server of its own
// (Xvfb), a private session bus, a child process with its log in a file, and a
// loopback listener that counts who connects to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay_harness.h"

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;

// A child in its own process group, stdout and stderr appended to logPath. The
// group is killed when the object dies, so WebKit's helper processes go with it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& logPath, int extraFd = -1, int extraFdTarget = -1)
      : log_(logPath) {
    // Everything is prepared before fork: only async-signal-safe calls follow it.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v == "\x01unset") merged.erase(k);
      else merged[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);

    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || nullFd < 0) throw std::runtime_error("open " + logPath + " failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(nullFd, 0);
      dup2(logFd, 1);
      dup2(logFd, 2);
      if (extraFd >= 0 && extraFd != extraFdTarget) dup2(extraFd, extraFdTarget);
      if (extraFd >= 0 && extraFd == extraFdTarget) fcntl(extraFd, F_SETFD, 0);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(logFd);
    close(nullFd);
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const { return testrelay::readFileText(log_); }
  bool running() {
    reap(false);
    return pid_ > 0;
  }

  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }

  // The exit status after the child ended on its own within the limit; -1 when it
  // died from a signal, -2 when it was still running (it is killed then).
  int Wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      reap(false);
      if (pid_ > 0) std::this_thread::sleep_for(50ms);
    }
    if (pid_ > 0) {
      Kill();
      return -2;
    }
    return status_;
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    reap(true);
  }

 private:
  void reap(bool block) {
    if (pid_ <= 0) return;
    int st = 0;
    pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r != pid_) return;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    // Helpers left in the group (WebKit's web and network processes) go too.
    kill(-pid_, SIGKILL);
    pid_ = -1;
  }

  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Xvfb on a display it picks itself (-displayfd), 1280x800 like a small laptop.
class Xvfb {
 public:
  explicit Xvfb(const std::string& dir) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    proc_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, dir + "/xvfb.log", fds[1], 3);
    close(fds[1]);
    std::string number;
    char c;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0 || read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start: " + proc_->log());
    display_ = ":" + number;
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<Child> proc_;
  std::string display_;
};

// A session bus of the test's own, so GApplication and WebKit find one and nothing
// reaches the developer's session.
class SessionBus {
 public:
  explicit SessionBus(const std::string& dir) : socket_(dir + "/bus") {
    // Services the bus starts (the accessibility bus above all) put their sockets
    // under the session's own runtime directory, not in the shared ~/.cache.
    const std::string run = dir + "/run";
    mkdir(run.c_str(), 0700);
    proc_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket_},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", run}, {"HOME", dir}}, dir + "/dbus.log");
    for (int i = 0; i < 300; i++) {
      struct stat st {};
      if (stat(socket_.c_str(), &st) == 0) return;
      if (!proc_->running()) break;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("dbus-daemon did not start: " + proc_->log());
  }
  std::string address() const { return "unix:path=" + socket_; }

 private:
  std::string socket_;
  std::unique_ptr<Child> proc_;
};

// Accepts TCP connections on 127.0.0.1 and counts them: the host of a remote image
// that the reader must never contact.
class ConnectionCounter {
 public:
  ConnectionCounter() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(fd_, 16) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len))
      throw std::runtime_error("listener: " + std::string(std::strerror(errno)));
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        count_++;
        close(c);
      }
    });
  }
  ~ConnectionCounter() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) n++;
  return n;
}

// Polls the child's log until it holds needle at least `times` times. Gives up
// early when the child ended.
inline bool waitForLog(Child& c, const std::string& needle, std::chrono::seconds limit = 60s, int times = 1) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (countOf(c.log(), needle) >= times) return true;
    if (!c.running()) return countOf(c.log(), needle) >= times;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(200ms);
  }
}

// The lines of the log that contain needle.
inline std::vector<std::string> linesWith(const std::string& log, const std::string& needle) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    auto end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace e2e
