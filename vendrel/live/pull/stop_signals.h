// Stopping the service on SIGTERM or SIGINT.
//
// `HandleStopSignals` blocks both signals in the calling thread and waits for
// them on a task of its own. Call it first in `main`, before any other thread
// exists, so every thread inherits the mask and none is interrupted. On
// either signal the task logs one line, ends the current stream and its
// encoder within a few seconds (`StopRelay`, vendrel/live/pull/pull.h) and
// exits the process with status 0.
#pragma once

namespace pull {

void HandleStopSignals();

}  // namespace pull
