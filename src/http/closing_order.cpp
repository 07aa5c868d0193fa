#include "http/closing_order.h"

#include <algorithm>
#include <tuple>

namespace veltrix {

namespace {

using std::chrono::steady_clock;

enum Tier : int {
  stalled = 0,       // waiting on its client
  keptAlive = 1,     // waiting for a next request
  busyStranger = 2,  // a stranger's request being answered
  inFirstMoments = 3,  // added to the above while in its first moments
};

// Phases that a client going about its business passes through quickly, and
// that a connection in its first moments may therefore be in. A body and the
// wait for a next request are not among them: a whole head was sent and
// nothing follows, or the client has nothing more to ask for now.
bool hasFirstMoments(ConnectionStanding standing) {
  switch (standing) {
    case ConnectionStanding::helloPending:
    case ConnectionStanding::handshaking:
    case ConnectionStanding::requestPending:
    case ConnectionStanding::headPending:
    case ConnectionStanding::busy:
      return true;
    case ConnectionStanding::bodyPending:
    case ConnectionStanding::idle:
      return false;
  }
  return false;
}

struct Entry {
  int tier;
  steady_clock::time_point since;
  std::size_t index;
  bool operator<(const Entry& other) const {
    return std::tie(tier, since, index) < std::tie(other.tier, other.since, other.index);
  }
};

}  // namespace

ClosingOrder closingOrder(std::span<const ServerConnection::Standing> standings, ClosingOrder::Room room,
                          steady_clock::time_point now, std::chrono::milliseconds firstMoments, bool pressed) {
  using Room = ClosingOrder::Room;
  std::vector<Entry> waiting;
  std::vector<Entry> busyStrangers;
  // Whether a connection that waits on its client or for a next request is
  // there at all, whether it may be closed now or not: while one is, no
  // stranger's request is cut short.
  bool anyWaiting = false;
  bool movingOn = false;
  for (std::size_t i = 0; i < standings.size(); ++i) {
    const auto& s = standings[i];
    if (room == Room::stranger && !s.stranger) continue;
    const bool handshake =
        s.standing == ConnectionStanding::helloPending || s.standing == ConnectionStanding::handshaking;
    if (room == Room::handshake && !handshake) continue;
    int tier = Tier::stalled;
    if (s.standing == ConnectionStanding::busy) {
      if (!s.stranger) continue;
      tier = Tier::busyStranger;
    } else {
      anyWaiting = true;
      // Its client has sent the whole hello: only the server is slow with
      // it, and it moves on as soon as the server gets to it.
      if (s.standing == ConnectionStanding::helloPending && s.helloSeen) {
        movingOn = true;
        continue;
      }
      if (s.standing == ConnectionStanding::idle) tier = Tier::keptAlive;
    }
    if (hasFirstMoments(s.standing) && now - s.since < firstMoments) tier += Tier::inFirstMoments;
    (tier % Tier::inFirstMoments == Tier::busyStranger ? busyStrangers : waiting).push_back({tier, s.since, i});
  }
  const auto& chosen = anyWaiting ? waiting : busyStrangers;
  ClosingOrder result;
  std::vector<Entry> order;
  for (const auto& entry : chosen) {
    if (entry.tier >= Tier::inFirstMoments) {
      const auto leaves = entry.since + firstMoments;
      if (!result.later || leaves < *result.later) result.later = leaves;
      if (!pressed) continue;
    }
    order.push_back(entry);
  }
  if (movingOn) result.later = now;
  std::sort(order.begin(), order.end());
  result.order.reserve(order.size());
  for (const auto& entry : order) result.order.push_back(entry.index);
  return result;
}

}  // namespace veltrix
