// The agent's main interface: names the delegate class that the application
// entry creates. main() hands it to platform::ApplicationMain.
#pragma once

#include "platform/Application.h"

#include <memory>

/// LoadMainInterface - A new PDAppDelegate on the real system.
std::unique_ptr<platform::ApplicationDelegate> LoadMainInterface();
