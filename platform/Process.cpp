// Process launch through posix_spawn. glibc's posix_spawn starts the child
// with vfork semantics and reports a failed exec as its own return value, so
// "no such file" and "not executable" come back here as errors, not as a
// child that exits 127.
#include "platform/Process.h"

#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <elf.h>
#endif

extern char** environ;

// glibc has closed every descriptor from a bound on in the child since 2.34.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define PENDREL_HAVE_ADDCLOSEFROM 1
#endif

namespace platform {

namespace {

/// Owns a posix_spawn object (attributes or file actions) that `Init` set
/// up; `Destroy` runs only when that succeeded.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
  SpawnObject() : status_(Init(&object_)) {}
  ~SpawnObject() {
    if (status_ == 0) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  int status() const { return status_; }
  T* get() { return &object_; }

private:
  T object_;
  int status_;
};

using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;
using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;

/// The strings of an argv or envp and the null-ended pointer array over them.
/// The strings must outlive posix_spawn, which reads them in the child.
struct StringVector {
  std::vector<std::string> strings;
  std::vector<char*> pointers;

  char* const* get() {
    pointers.clear();
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers.data();
  }
};

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Error refused(const char* what) { return Error{std::string(what) + " holds a NUL byte", EINVAL}; }

/// Default dispositions and an empty mask: whatever this process ignores or
/// blocks (SIGCHLD, which the run loop reads through a descriptor, included)
/// is not the child's business.
int setUpAttributes(SpawnAttributes& attr) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if !defined(PENDREL_HAVE_ADDCLOSEFROM) && defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &all)) return rc;
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none)) return rc;
  return ::posix_spawnattr_setflags(attr.get(), flags);
}

/// Only 0, 1 and 2 reach the child, even descriptors that a library or our
/// own parent left without close-on-exec.
int setUpFileActions([[maybe_unused]] SpawnFileActions& actions) {
#if defined(PENDREL_HAVE_ADDCLOSEFROM)
  return ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#else
  // FIXME: without closefrom or POSIX_SPAWN_CLOEXEC_DEFAULT, a descriptor
  // inherited without close-on-exec reaches the child; ours all have it.
  return 0;
#endif
}

/// The child's argv and, when the options give one, its whole environment;
/// refused when any of them holds a NUL byte, which would cut it short.
struct SpawnStrings {
  StringVector argv;
  StringVector envp;
};

Result<SpawnStrings> spawnStrings(const LaunchOptions& options) {
  if (holdsNul(options.path)) return refused("the path");
  SpawnStrings out{{{options.path}, {}}, {}};
  for (const std::string& argument : options.arguments) {
    if (holdsNul(argument)) return refused("an argument");
    out.argv.strings.push_back(argument);
  }
  if (options.environment) {
    for (const auto& [name, value] : *options.environment) {
      if (holdsNul(name) || holdsNul(value)) return refused("an environment entry");
      out.envp.strings.push_back(name + "=" + value);
    }
  }
  return out;
}

/// Starts the program of `options` with the caller's standard descriptors,
/// or, given an `output` descriptor, with standard output into it and
/// standard input and error on /dev/null. posix_spawn's reason alone on
/// failure.
Result<pid_t> spawn(const LaunchOptions& options, int output) {
  Result<SpawnStrings> strings = spawnStrings(options);
  if (!strings) return strings.error();

  SpawnAttributes attr;
  if (attr.status() != 0) return detail::systemError("posix_spawnattr_init", options.path, attr.status());
  if (int rc = setUpAttributes(attr)) return detail::systemError("posix_spawnattr", options.path, rc);
  SpawnFileActions actions;
  if (actions.status() != 0)
    return detail::systemError("posix_spawn_file_actions_init", options.path, actions.status());
  // Before the descriptors from 3 on are closed, `output` among them. The
  // dup2 onto 1 clears close-on-exec for the child's copy only.
  if (output >= 0) {
    if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) |
                 ::posix_spawn_file_actions_adddup2(actions.get(), output, 1) |
                 ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0))
      return detail::systemError("posix_spawn_file_actions", options.path, rc);
  }
  if (int rc = setUpFileActions(actions)) return detail::systemError("posix_spawn_file_actions", options.path, rc);

  // posix_spawn, not posix_spawnp: the path is used as given, never looked up
  // in PATH.
  pid_t pid = -1;
  char* const* childEnvironment = options.environment ? strings->envp.get() : environ;
  if (int rc =
          ::posix_spawn(&pid, options.path.c_str(), actions.get(), attr.get(), strings->argv.get(), childEnvironment))
    return Error{std::strerror(rc), rc};  // the caller knows the path
  return pid;
}

/// Appends what `fd` holds now, up to its end or to what has not come yet,
/// to `output`, keeping at most `limit` bytes.
void readWhatIsThere(int fd, std::size_t limit, std::string& output) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    output.append(buffer, std::min(static_cast<std::size_t>(got), limit - std::min(limit, output.size())));
  }
}

}  // namespace

Result<pid_t> launch(const LaunchOptions& options) { return spawn(options, -1); }

/// A run between its start and its answer. The loop's callbacks hold it
/// weakly: once the handle is gone, they find nothing to do.
struct OutputRun::State {
  RunLoop& loop;
  std::string path;
  std::chrono::milliseconds timeout;
  std::size_t limit;
  std::function<void(Result<std::string>)> done;
  std::weak_ptr<State> self = {};
  pid_t pid = -1;  // until the loop has collected it
  detail::UniqueFd output = {};
  bool answered = false;

  /// `done` gets `result` at the loop's next turn, never inside the callback
  /// that collected the end: that may be a long one's (collectChildEnds).
  void answer(Result<std::string> result) {
    answered = true;
    loop.addOneShotTimer(std::chrono::nanoseconds::zero(), [weak = self, result = std::move(result)]() mutable {
      if (const auto run = weak.lock()) std::exchange(run->done, nullptr)(std::move(result));
    });
  }
  void ended(const ChildEnd& end) {
    pid = -1;
    if (answered) return;
    std::string text;
    readWhatIsThere(output.get(), limit, text);
    output.reset();
    if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0)
      return answer(Error{
          path + ": ended with status " + std::to_string(WIFEXITED(end.status) ? WEXITSTATUS(end.status) : -1), 0});
    answer(std::move(text));
  }
  void timedOut() {
    if (answered) return;
    // Collected by the loop as any child; its end then finds this answered.
    if (pid > 0) ::kill(pid, SIGKILL);
    answer(Error{path + ": no answer within " + std::to_string(timeout.count()) + " ms", ETIMEDOUT});
  }
};

void OutputRun::cancel() {
  if (state_ && state_->pid > 0 && !state_->answered) ::kill(state_->pid, SIGKILL);
  state_.reset();
}

OutputRun runForOutput(RunLoop& loop, const LaunchOptions& options, std::chrono::milliseconds timeout,
                       std::size_t limit, std::function<void(Result<std::string>)> done) {
  auto state = std::make_shared<OutputRun::State>(OutputRun::State{
      .loop = loop, .path = options.path, .timeout = timeout, .limit = limit, .done = std::move(done)});
  state->self = state;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    state->answer(detail::systemError("pipe2", ""));
    return OutputRun(std::move(state));
  }
  const detail::UniqueFd writeEnd(ends[1]);
  state->output = detail::UniqueFd(ends[0]);
  // The reading end only: the program's standard output stays blocking.
  (void)::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  const Result<pid_t> pid = spawn(options, writeEnd.get());
  if (!pid) {
    state->answer(Error{options.path + ": " + pid.error().message, pid.error().code});
    return OutputRun(std::move(state));
  }
  state->pid = *pid;
  const std::weak_ptr<OutputRun::State> weak = state;
  loop.watchChildEnd(*pid, [weak](const ChildEnd& end) {
    if (const auto run = weak.lock()) run->ended(end);
  });
  loop.addOneShotTimer(timeout, [weak] {
    if (const auto run = weak.lock()) run->timedOut();
  });
  return OutputRun(std::move(state));
}

bool isWaitableChild(pid_t pid) {
  if (pid <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be collected; ECHILD: not ours.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

std::string signalName(int number) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  const char* abbreviation = ::sigabbrev_np(number);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::string();
#else
  // FIXME: other C libraries name signals through sys_signame (BSD, macOS).
  (void)number;
  return {};
#endif
}

namespace {

#if defined(__linux__)
#if UINTPTR_MAX > 0xffffffffu
using ElfHeader = Elf64_Ehdr;
using ElfProgramHeader = Elf64_Phdr;
constexpr unsigned char kElfClass = ELFCLASS64;
#else
using ElfHeader = Elf32_Ehdr;
using ElfProgramHeader = Elf32_Phdr;
constexpr unsigned char kElfClass = ELFCLASS32;
#endif
#if defined(__x86_64__)
constexpr int kElfMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kElfMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kElfMachine = EM_386;
#else
constexpr int kElfMachine = -1;  // not checked
#endif
#endif

}  // namespace

Result<void> checkWholeExecutable(const std::string& path) {
#if defined(__linux__)
  detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return detail::systemError("open", path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return detail::systemError("fstat", path);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  ElfHeader header{};
  if (!S_ISREG(status.st_mode) || ::pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return Error{path + " is no program (no ELF header)", ENOEXEC};
  const bool thisByteOrder = header.e_ident[EI_DATA] == (std::endian::native == std::endian::little ? ELFDATA2LSB
                                                                                                     : ELFDATA2MSB);
  if (header.e_ident[EI_CLASS] != kElfClass || !thisByteOrder ||
      (kElfMachine >= 0 && header.e_machine != kElfMachine))
    return Error{path + " is a program for another machine", ENOEXEC};
  const auto within = [&](std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
  };
  if (header.e_phentsize != sizeof(ElfProgramHeader) ||
      !within(header.e_phoff, std::uint64_t{header.e_phnum} * header.e_phentsize) ||
      !within(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize))
    return Error{path + " is cut short: its headers lie past its end", ENOEXEC};
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfProgramHeader segment{};
    if (::pread(fd.get(), &segment, sizeof segment, static_cast<off_t>(header.e_phoff + i * sizeof segment)) !=
        static_cast<ssize_t>(sizeof segment))
      return detail::systemError("read", path);
    if (!within(segment.p_offset, segment.p_filesz))
      return Error{path + " is cut short: a segment lies past its end", ENOEXEC};
  }
#else
  (void)path;
#endif
  return {};
}

}  // namespace platform
