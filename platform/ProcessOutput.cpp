// A short-lived helper program's output, read through a pipe with a time
// limit. No shell: the program and its arguments are passed as they are.
#include "platform/Process.h"

#include "platform/SystemError.h"

#include <algorithm>
#include <csignal>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

// Runs a program and blocks the caller until it has ended, failed or passed the deadline, then
// returns what it wrote to standard output. The flow is pipe, file actions, spawn, read to end of
// file, collect the exit status. One deadline covers both reading and waiting. Guard objects own
// the descriptors, the file actions and the child, so an early return releases them and kills a
// child still running.
extern char** environ;

namespace platform {

namespace {

/// posix_spawn file actions, destroyed with the object.
class FileActions {
public:
  FileActions() : status_(::posix_spawn_file_actions_init(&actions_)) {}
  ~FileActions() {
    // Destroying is valid only after a successful init, hence the kept status.
    if (status_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  int status() const { return status_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

private:
  posix_spawn_file_actions_t actions_;
  int status_;
};

/// A child that is killed and reaped unless it was waited for.
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    // Both waiting methods set pid_ to -1, so a pid already collected, which the system may have
    // reused, is not signalled here.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// The wait status once the child has ended, nullopt while it runs.
  std::optional<int> poll() {
    int status = 0;
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, 0 means still running; an interrupted call counts as the same, and the caller
    // asks again.
    if (ended == 0 || (ended < 0 && errno == EINTR)) return std::nullopt;
    pid_ = -1;
    return status;
  }
  /// The wait status, once.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_;
};

// The result points into `strings`, which must outlive it unchanged. The closing null ends the
// list for posix_spawn, so no strings give a valid empty list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::string> runForOutput(const LaunchOptions& options, std::chrono::milliseconds timeout, std::size_t limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return detail::systemError("pipe2", "");
  detail::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);

  FileActions actions;
  if (actions.status() != 0) return detail::systemError("posix_spawn_file_actions_init", "", actions.status());
  // The dup2 onto 1 clears close-on-exec for the child's copy only.
  if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) |
               ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1) |
               ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0))
    return detail::systemError("posix_spawn_file_actions", options.path, rc);

  std::vector<std::string> argv{options.path};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> envp;
  if (options.environment)
    for (const auto& [name, value] : *options.environment) envp.push_back(name + "=" + value);
  std::vector<char*> argvPointers = pointers(argv), envpPointers = pointers(envp);

  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, so rc is passed on.
  if (int rc = ::posix_spawn(&pid, options.path.c_str(), actions.get(), nullptr, argvPointers.data(),
                             options.environment ? envpPointers.data() : environ))
    return detail::systemError("posix_spawn", options.path, rc);
  Child child(pid);
  // While this process holds a write end, the read below can't reach end of file.
  writeEnd.reset();

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Whole milliseconds are compared, so a remainder under 1 ms counts as expired. A poll that
    // times out comes back here to be reported.
    if (left.count() <= 0)
      return Error{options.path + ": no answer within " + std::to_string(timeout.count()) + " ms", ETIMEDOUT};
    pollfd ready{.fd = readEnd.get(), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return detail::systemError("poll", options.path);
    if (polled == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return detail::systemError("read", options.path);
    if (got == 0) break;
    // Bytes past the limit are read but dropped, so the child doesn't block on a full pipe. With
    // limit 10 and 8 bytes held, a read of 5 appends min(5, 10 - 8) = 2.
    output.append(buffer, std::min(static_cast<std::size_t>(got), limit - std::min(limit, output.size())));
  }
  // The output is closed; the child may still be on its way out.
  std::optional<int> ended;
  while (!(ended = child.poll())) {
    if (std::chrono::steady_clock::now() >= deadline)
      return Error{options.path + ": still running after " + std::to_string(timeout.count()) + " ms", ETIMEDOUT};
    ::poll(nullptr, 0, 5);
  }
  const int status = *ended;
  // Death by a signal has no exit code and is reported as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error{options.path + ": ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1),
                 0};
  return output;
}

}  // namespace platform
