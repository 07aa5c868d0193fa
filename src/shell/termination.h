#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace veltrix {

class ManagedServer;

// Routes SIGTERM and SIGINT to `requestQuit`, which then runs on the main
// loop like any other quit command. Main thread, once.
void installQuitSignals(std::function<void()> requestQuit);

// Stops `server` from a thread of its own and blocks the calling thread until
// it has stopped or `deadline` has come, so that a stop that hangs, even one
// that blocks, cannot hold the caller longer. Answers whether the stop
// finished in time; when it did not, the server is left alive for the stop
// that goes on in the background, and the process should end without
// running static destructors.
bool stopServerWithin(std::shared_ptr<ManagedServer> server, std::chrono::steady_clock::time_point deadline);

}  // namespace veltrix
