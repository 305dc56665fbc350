// The one part of the agent that differs between the builds of each server
// type: everything else is compiled once and shared by them.
#include "Pendrel/Identity.h"

#ifndef PENDREL_SERVER_TYPE
#error "PENDREL_SERVER_TYPE must be set by the build"
#endif

ServerType GetServerTypeForCurrentApp() { return PENDREL_SERVER_TYPE; }
