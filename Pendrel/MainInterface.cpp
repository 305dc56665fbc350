/*
 * Builds the agent's delegate, whose constructor already starts watching for job ends.
 */
#include "Pendrel/MainInterface.h"

#include "Pendrel/PDAppDelegate.h"

std::unique_ptr<platform::ApplicationDelegate> LoadMainInterface() { return std::make_unique<PDAppDelegate>(); }
