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

/// LoadMainInterface - Defined by the application, not by platform/: its main
/// interface unit names the delegate class to create. Called once by
/// ApplicationMain.
std::unique_ptr<ApplicationDelegate> LoadMainInterface();

/// ApplicationMain - argc/argv are passed unread. Prepares the process
/// (prepareProcess: standard descriptors, SIGPIPE), turns on automatic reaping
/// of child processes, creates the delegate through LoadMainInterface(),
/// calls applicationDidFinishLaunching() once, then runs RunLoop::main().
/// Notes: does not return while the application runs; the delegate lives
/// until then. Returns 1, with one log line, when LoadMainInterface() gives
/// no delegate.
int ApplicationMain(int argc, char** argv);

}  // namespace platform
