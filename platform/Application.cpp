#include "platform/Application.h"

#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/RunLoop.h"
#include "platform/Startup.h"

namespace platform {

int ApplicationMain(int /*argc*/, char** /*argv*/, MainInterfaceLoader loadMainInterface) {
  prepareProcess();
  // Before the delegate can launch anything, so that no child of ours is ever
  // left a zombie.
  enableAutomaticReaping();
  std::unique_ptr<ApplicationDelegate> delegate = loadMainInterface != nullptr ? loadMainInterface() : nullptr;
  if (!delegate) {
    log("error: the main interface created no application delegate");
    return 1;
  }
  delegate->applicationDidFinishLaunching();
  RunLoop::main().run();
  return 0;
}

}  // namespace platform
