// The application entry: creates the one application delegate, tells it that
// launching has finished, then runs the main run loop for ever.
#pragma once

#include "platform/Result.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {

/// An opaque window reference. The agent shows no window; the type exists so
/// that a delegate can hold a reference to one without owning it.
struct Window;

class ApplicationDelegate {
public:
  virtual ~ApplicationDelegate() = default;
  /// Called once, on the main thread, before the main run loop starts.
  virtual void applicationDidFinishLaunching() = 0;
};

/// The application's main interface: creates the one delegate. The
/// application hands it to ApplicationMain; platform/ knows nothing of it.
using MainInterfaceLoader = std::unique_ptr<ApplicationDelegate> (*)();

/// ApplicationMain - argc/argv are kept for applicationArguments() and
/// restartApplication(). Prepares the process (prepareProcess: standard
/// descriptors, SIGPIPE), has the main run loop collect every child process
/// as it ends (RunLoop::watchChildEnds: the ones that a program before a
/// restart left included; silently until the delegate gives a callback of
/// its own), creates the delegate through `loadMainInterface` (once), calls
/// applicationDidFinishLaunching() once, then runs RunLoop::main().
/// Notes: does not return while the application runs; the delegate lives
/// until then. Returns 1, with one log line, when no delegate comes.
int ApplicationMain(int argc, char** argv, MainInterfaceLoader loadMainInterface);

/// applicationArguments - The arguments after the program name that
/// ApplicationMain was given; none before it runs.
std::vector<std::string> applicationArguments();

/// restartApplication - Replaces the running program, in the same process, by
/// the file that lies now at mainExecutablePath() (an upgraded one), started
/// with the program name that ApplicationMain was given and `arguments` after
/// it. The process ID, environment, working folder, descriptors 0 to 2 and
/// child processes stay; every other descriptor is close-on-exec and goes,
/// and a lock held on one with it. SIGCHLD stays blocked (RunLoop): the new
/// program's loop collects the children that the old one left, ended ones
/// included.
/// Notes: returns only on failure, with the reason ("execv <path>: Exec
/// format error"); the program then runs on as before.
Error restartApplication(const std::vector<std::string>& arguments);

/// processToken - What tells this process from any other, in this boot or
/// another: "<pid> <start time> <boot>", the start time in clock ticks after
/// the boot (/proc/self/stat), the boot as bootIdentity() gives it. An exec
/// (restartApplication) keeps it, so that a program can leave it to the
/// one it becomes, and no other process can have it. "" when the start time
/// cannot be read.
std::string processToken();

}  // namespace platform
