// ServiceProcess: runs the real executable as a user would, with a chosen
// environment and working directory, and collects its standard error. The
// sanitizers' options of the test pass on to it, and a sanitizer's report in
// its standard error fails the test that ran it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veldrin::testing {

// A TCP port nobody listens on right now.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A socket listening on a free loopback port; the port through `port`.
inline int ListenOnLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

class ServiceProcess {
 public:
  // Starts `binary` in `cwd` with exactly `env` (plus PATH, and the
  // sanitizers' options this process has).
  ServiceProcess(const std::string& binary, const std::string& cwd,
                 std::map<std::string, std::string> env) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.emplace(name, v);
    }
    char tmpl[] = "/tmp/veldrin-stderr-XXXXXX";
    int fd = mkstemp(tmpl);
    log_path_ = tmpl;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fd, STDERR_FILENO);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<std::string> kv;
      for (auto& [k, v] : env) kv.push_back(k + "=" + v);
      kv.push_back("PATH=/usr/bin:/bin");
      std::vector<char*> envp;
      for (auto& s : kv) envp.push_back(s.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      execve(binary.c_str(), argv, envp.data());
      _exit(127);
    }
    close(fd);
  }
  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    const std::string log = RawLog();
    for (const char* mark : {"SUMMARY: ThreadSanitizer", "SUMMARY: AddressSanitizer",
                             "SUMMARY: UndefinedBehaviorSanitizer"}) {
      if (log.find(mark) != std::string::npos) {
        ADD_FAILURE() << "the executable's sanitizer reported a fault:\n" << log;
        break;
      }
    }
    unlink(log_path_.c_str());
  }

  // Waits up to `timeout` for the process to end; its exit status, or -1.
  int Wait(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // The messages of the log lines so far (the date and time prefix removed).
  std::vector<std::string> Lines() const {
    std::ifstream in(log_path_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
  }
  std::string RawLog() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits until some log line starts with `prefix`.
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& l : Lines()) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string log_path_;
};

}  // namespace veldrin::testing
