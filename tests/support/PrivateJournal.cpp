#include "tests/support/PrivateJournal.h"

#include "tests/support/AgentProcess.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

int StartPrivateJournald(pid_t& journald, const std::string& pidFile) {
  if (::unshare(CLONE_NEWNS) != 0) return 10;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return 12;
  if (fs::is_directory("/var/log/journal") && ::mount("tmpfs", "/var/log/journal", "tmpfs", 0, nullptr) != 0) return 13;
  fs::create_directories("/run/systemd/journal");
  fs::create_directories(kPrivateJournalFolder);
  return StartJournald(journald, pidFile);
}

int StartJournald(pid_t& journald, const std::string& pidFile) {
  // A journald that ended may leave its sockets behind; the wait below must
  // see the new one's.
  fs::remove(kJournalSocket);
  fs::remove("/run/systemd/journal/stdout");
  const char* argv[] = {kJournaldPath, nullptr};
  if (::posix_spawn(&journald, kJournaldPath, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return 14;
  std::ofstream(pidFile) << journald;
  return WaitFor([] { return fs::exists("/run/systemd/journal/stdout") && fs::exists(kJournalSocket); },
                 std::chrono::seconds(10))
             ? 0
             : 15;
}

int RouteSyslogToPrivateJournald() {
  const fs::path devices = "/run/machine-dev";
  std::error_code error;
  fs::create_directories(devices, error);
  if (error || ::mount("/dev", devices.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return 16;
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return 16;
  for (const fs::directory_entry& entry : fs::directory_iterator(devices, error))
    fs::create_symlink(entry.path(), fs::path("/dev") / entry.path().filename(), error);
  fs::remove("/dev/log", error);
  fs::create_symlink("/run/systemd/journal/dev-log", "/dev/log", error);
  return !error && fs::exists("/run/systemd/journal/dev-log") ? 0 : 16;
}

void StopJournald(pid_t journald) {
  ::kill(journald, SIGTERM);
  ::waitpid(journald, nullptr, 0);
}

}  // namespace testing_support
