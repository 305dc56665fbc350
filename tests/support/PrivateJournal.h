// A systemd-journald of the test's own, in a private mount namespace, so that
// a test can watch what reaches a real journal without touching the
// machine's: tmpfs on /run (journald's sockets, the runtime journal) and on
// /var/log/journal. Meant for a forked child of a test run as root.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

inline constexpr const char* kJournaldPath = "/lib/systemd/systemd-journald";
inline constexpr const char* kJournalctlPath = "/usr/bin/journalctl";
/// Where the private journald keeps its journal (journalctl -D).
inline constexpr const char* kPrivateJournalFolder = "/run/log/journal";
/// Where journald takes native entries.
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

/// StartPrivateJournald - Makes the calling process's mount namespace
/// private, lays tmpfs over the journal's folders and starts journald, told
/// not to read the kernel's messages so that its journal begins with its own
/// start and holds only what the test writes; its
/// pid goes into `journald` and, as text, into the file `pidFile`, so that
/// the parent can kill it should the child be ended early. Returns 0 once
/// journald listens, else the failed step: 10 unshare, 11 making mounts
/// private, 12 /run, 13 /var/log/journal, 14 starting journald, 15 no socket
/// within 10 s.
int StartPrivateJournald(pid_t& journald, const std::string& pidFile);

/// RouteSyslogToPrivateJournald - After StartPrivateJournald, in the same
/// namespace: a tmpfs on /dev whose entries link to the machine's devices
/// and whose /dev/log is the private journald's syslog socket, so that
/// syslog(3) and `logger` reach it. Returns 0, else 16.
int RouteSyslogToPrivateJournald();

/// StartJournald - Starts journald again in a namespace that
/// StartPrivateJournald made, after StopJournald. Returns 0 once it listens,
/// else 14 or 15 as above.
int StartJournald(pid_t& journald, const std::string& pidFile);

/// JournalHolds - Whether the local journals hold an entry whose MESSAGE
/// starts with `prefix`.
bool JournalHolds(const std::string& prefix);

/// StopJournald - Ends it and waits for it.
void StopJournald(pid_t journald);

/// RunToEnd - Runs a program (an absolute path and its arguments) to its end;
/// its exit status, or -1.
int RunToEnd(std::vector<std::string> arguments);

/// RunInChild - Forks; the child ends with `body()` as its exit status
/// (a body that starts a private journald gives it the pid file
/// `out` + "/journald-pid"). Waits for the child, then kills a journald that
/// a child ended early left behind. Returns the child's wait status.
int RunInChild(const std::string& out, const std::function<int()>& body);

/// NoPrivateNamespace - Whether a child's wait status says that no private
/// mount namespace could be made here (StartPrivateJournald's steps 10 to
/// 13): the test is then skipped.
bool NoPrivateNamespace(int waitStatus);

}  // namespace testing_support
