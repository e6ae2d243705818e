// The application object and the start-up routine.
#pragma once

namespace velkaris::app {

// Runs the program until SIGINT or SIGTERM; returns the exit status.
int Run();

}  // namespace velkaris::app
