#pragma once

namespace app {

// The process's entry point: start-up in its fixed order, then the main
// listener until it fails (exit code 1) or SIGTERM or SIGINT stops the
// process gracefully (exit code 0). Returns the exit code when start-up ends
// early.
int Main(int argc, char** argv);

}  // namespace app
