// What a long-running process settles before it opens anything.
#pragma once

namespace platform {

/// prepareProcess - Makes the process safe from its surroundings; called
/// first thing by ApplicationMain, before any file is opened.
/// - Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that
///   no descriptor the process opens later takes a standard stream's number
///   (log lines would go into it, and children would get it as a stream).
/// - SIGPIPE is ignored: a standard error whose reader has gone makes a
///   write fail with EPIPE ("nowhere to report") instead of ending the
///   process. Launched children still start with every signal at its default.
void prepareProcess();

}  // namespace platform
