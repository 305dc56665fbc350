// A program run as a child of the test, with arguments, the test's
// environment and a few more entries, and its standard output and error in
// files; ended (SIGTERM, then SIGKILL) and collected when it goes. Also a
// session bus of the test's own: the real dbus-daemon, listening at a path
// of the test's, so that it can be stopped and started again at the same
// address.
#pragma once

#include "tests/support/AgentProcess.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

class ChildProgram {
public:
  ChildProgram(std::vector<std::string> arguments, const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProgram() { end(); }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t pid() const { return pid_; }
  /// end - SIGTERM, then after 5 s SIGKILL; the wait status, or -1.
  int end(int signal = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = -1;
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_ = -1;
};

/// A session bus of the test's own at `folder`/bus: the real dbus-daemon, with
/// a session bus's configuration but no activatable services, so that only
/// the services a test starts run on it.
class TestSessionBus {
public:
  explicit TestSessionBus(const std::string& folder) : folder_(folder) {
    std::ofstream(folder_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket() << "</listen><auth>EXTERNAL</auth>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  std::string socket() const { return folder_ + "/bus"; }
  std::string address() const { return "unix:path=" + socket(); }
  /// start - Starts dbus-daemon; true once it listens.
  bool start() {
    std::filesystem::remove(socket());
    daemon_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + folder_ + "/bus.conf"},
        folder_ + "/bus.out", folder_ + "/bus.err");
    return daemon_->pid() > 0 &&
           WaitFor([&] { return std::filesystem::exists(socket()); }, std::chrono::seconds(10));
  }
  void stop() { daemon_.reset(); }

private:
  std::string folder_;
  std::unique_ptr<ChildProgram> daemon_;
};

/// WaitForFollowing - Waits until process `pid` (pendrel-schedule --follow
/// or --notify) watches the journal (an inotify descriptor: sd-journal's)
/// and sleeps in poll(): every line written from then on reaches it. (It
/// polls before, too: for the systemd user manager's environment.)
inline bool WaitForFollowing(pid_t pid) {
  const auto watching = [&] {
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
      if (std::filesystem::read_symlink(fd.path(), error).string() == "anon_inode:inotify") return true;
    return false;
  };
  return WaitFor(watching, std::chrono::seconds(10)) && WaitForIdle(pid, std::chrono::seconds(10));
}

/// Lines - The file's lines; none when it is missing.
inline std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testing_support
