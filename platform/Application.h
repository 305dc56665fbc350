// The application entry: creates the one application delegate, tells it that
// launching has finished, then runs the main run loop for ever.
#pragma once

#include <memory>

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

/// ApplicationMain - argc/argv are passed unread. Prepares the process
/// (prepareProcess: standard descriptors, SIGPIPE), turns on automatic reaping
/// of child processes, creates the delegate through `loadMainInterface`
/// (once), calls applicationDidFinishLaunching() once, then runs
/// RunLoop::main().
/// Notes: does not return while the application runs; the delegate lives
/// until then. Returns 1, with one log line, when no delegate comes.
int ApplicationMain(int argc, char** argv, MainInterfaceLoader loadMainInterface);

}  // namespace platform
