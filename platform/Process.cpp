// Process launch through posix_spawn. glibc's posix_spawn starts the child
// with vfork semantics and reports a failed exec as its own return value, so
// "no such file" and "not executable" come back here as errors, not as a
// child that exits 127.
#include "platform/Process.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/Log.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <string_view>

#include <spawn.h>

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
/// blocks (SIGCHLD's automatic reaping included) is not the child's business.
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

}  // namespace

Result<pid_t> launch(const LaunchOptions& options) {
  if (holdsNul(options.path)) return refused("the path");
  StringVector argv{{options.path}, {}};
  for (const std::string& argument : options.arguments) {
    if (holdsNul(argument)) return refused("an argument");
    argv.strings.push_back(argument);
  }
  StringVector envp;
  if (options.environment) {
    for (const auto& [name, value] : *options.environment) {
      if (holdsNul(name) || holdsNul(value)) return refused("an environment entry");
      envp.strings.push_back(name + "=" + value);
    }
  }

  SpawnAttributes attr;
  if (attr.status() != 0) return detail::systemError("posix_spawnattr_init", options.path, attr.status());
  if (int rc = setUpAttributes(attr)) return detail::systemError("posix_spawnattr", options.path, rc);
  SpawnFileActions actions;
  if (actions.status() != 0)
    return detail::systemError("posix_spawn_file_actions_init", options.path, actions.status());
  if (int rc = setUpFileActions(actions)) return detail::systemError("posix_spawn_file_actions", options.path, rc);

  // posix_spawn, not posix_spawnp: the path is used as given, never looked up
  // in PATH.
  pid_t pid = -1;
  char* const* childEnvironment = options.environment ? envp.get() : environ;
  if (int rc = ::posix_spawn(&pid, options.path.c_str(), actions.get(), attr.get(), argv.get(), childEnvironment))
    return Error{std::strerror(rc), rc};  // the caller knows the path
  return pid;
}

void enableAutomaticReaping() {
  // SIG_DFL with SA_NOCLDWAIT: the kernel discards each child's status as it
  // ends, so no zombie is left and no signal wakes the run loop.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  action.sa_flags = SA_NOCLDWAIT;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGCHLD, &action, nullptr) != 0) log("error: " + detail::systemError("sigaction", "SIGCHLD").message);
}

void keepFreedMemory(std::size_t bytes) {
#if defined(__GLIBC__)
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)));
#else
  (void)bytes;
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace platform
