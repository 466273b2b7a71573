#pragma once

namespace app {

// The process's entry point: start-up in its fixed order, then the main
// listener until it fails. Returns the exit code when start-up ends early.
int Main(int argc, char** argv);

}  // namespace app
