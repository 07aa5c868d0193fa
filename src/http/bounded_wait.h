#pragma once

// Boost 1.74's asio/awaitable.hpp uses std::exchange without including
// <utility>; include it first. Remove once Boost is 1.75 or later.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace veltrix {

// Runs `job` on the awaiting coroutine's executor and waits for it at most
// `limit`. True when the job finished (normally or by throwing) within the
// limit, false when the limit came first; the job is not cancelled and goes
// on in the background.
boost::asio::awaitable<bool> finishesWithin(std::chrono::milliseconds limit, boost::asio::awaitable<void> job);

}  // namespace veltrix
