// The signals that ask the program to stop (SIGINT, SIGTERM).
#pragma once

namespace velkaris::platform {

// Blocks the stop signals in the calling thread and in every thread it starts
// afterwards, and hands one that still lands on a thread that unblocked them
// (a library's) to WaitForStopSignal instead of ending the process. Call before
// any thread exists.
void BlockStopSignals();

// Waits until a stop signal arrives (at once if one is already pending) and
// returns its number.
int WaitForStopSignal();

// Makes WaitForStopSignal return as if a stop signal had arrived; any thread.
void RaiseStopSignal();

}  // namespace velkaris::platform
