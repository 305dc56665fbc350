/*
 * Gives a test its own systemd-journald and looks up what it recorded. RunInChild forks first,
 * since the namespace calls change the calling process for good; in the child,
 * StartPrivateJournald lays the mounts and hands over to StartJournald, and
 * RouteSyslogToPrivateJournald builds on both. The step codes 10 to 16 fit an exit status, which
 * is how NoPrivateNamespace can read them in the parent.
 */
#include "tests/support/PrivateJournal.h"

#include "tests/support/AgentProcess.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-journal.h>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

int StartPrivateJournald(pid_t& journald, const std::string& pidFile) {
  if (::unshare(CLONE_NEWNS) != 0) return 10;
  // The new namespace inherits the old one's propagation, so this must come before the tmpfs
  // mounts: under a shared root they would spread back and cover the machine's own /run.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return 12;
  if (fs::is_directory("/var/log/journal") && ::mount("tmpfs", "/var/log/journal", "tmpfs", 0, nullptr) != 0) return 13;
  fs::create_directories("/run/systemd/journal");
  fs::create_directories(kPrivateJournalFolder);
  fs::create_directories("/run/systemd/journald.conf.d");
  std::ofstream("/run/systemd/journald.conf.d/test.conf") << "[Journal]\nReadKMSG=no\n";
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

bool JournalHolds(const std::string& prefix) {
  sd_journal* opened = nullptr;
  if (::sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY) < 0) return false;
  const std::unique_ptr<sd_journal, decltype(&::sd_journal_close)> journal(opened, &::sd_journal_close);
  SD_JOURNAL_FOREACH(journal.get()) {
    const void* data = nullptr;
    std::size_t length = 0;
    // The data is the whole field, name included, with no closing null, hence the explicit length
    // and the cut of 8 characters: MESSAGE=started is compared from the s on.
    if (::sd_journal_get_data(journal.get(), "MESSAGE", &data, &length) >= 0 &&
        std::string_view(static_cast<const char*>(data), length).substr(std::strlen("MESSAGE=")).starts_with(prefix))
      return true;
  }
  return false;
}

int RouteSyslogToPrivateJournald() {
  const fs::path devices = "/run/machine-dev";
  std::error_code error;
  fs::create_directories(devices, error);
  // The machine's /dev is bound elsewhere first, because the tmpfs mounted next hides it and the
  // links need something to point at.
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

int RunToEnd(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunInChild(const std::string& out, const std::function<int()>& body) {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and static destructors that the fork copied from the test
  // program.
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  std::string journald;
  std::ifstream(out + "/journald-pid") >> journald;
  std::string name;
  std::ifstream("/proc/" + journald + "/comm") >> name;
  // The kernel cuts comm to 15 characters, so the 16 of systemd-journald read back as
  // systemd-journal. The name check spares a process that has since been given the same pid; the
  // empty check keeps stoi from throwing when no pid file was written.
  if (!journald.empty() && name.rfind("systemd-journal", 0) == 0) ::kill(std::stoi(journald), SIGKILL);
  return status;
}

bool NoPrivateNamespace(int waitStatus) {
  return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) >= 10 && WEXITSTATUS(waitStatus) <= 13;
}

}  // namespace testing_support
