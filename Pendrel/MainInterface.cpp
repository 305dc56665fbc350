// The agent's main interface: names the delegate class that the application
// entry creates.
#include "Pendrel/PDAppDelegate.h"

#include "platform/Application.h"

#include <memory>

std::unique_ptr<platform::ApplicationDelegate> platform::LoadMainInterface() {
  return std::make_unique<PDAppDelegate>();
}
