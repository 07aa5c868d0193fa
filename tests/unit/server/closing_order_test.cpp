// Which connection a server at its cap closes for a newcomer: the one stalled
// longest, never a genuine client in the first moments of its hello, head or
// answer (which looks just like a stalled one), and never a registered
// client's request.
#include "http/closing_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <vector>

namespace veltrix {
namespace {

using std::chrono::milliseconds;
using S = ConnectionStanding;
using Room = ClosingOrder::Room;

// Ages in the table are chosen around this bound: 900 ms still counts as a first moment with 100
// ms left, 1'100 ms no longer does.
constexpr milliseconds kFirstMoments{1'000};

// A connection: where it stands, for how long, and whose it is.
struct Held {
  S standing;
  // Age of the standing at the moment of the call; the test turns it into a start time by
  // subtracting it from its one `now`.
  int forMs;
  // False stands for a registered client: its busy connection appears in no expected order, though
  // its idle or half-sent ones do.
  bool stranger = true;
  bool helloSeen = false;
};

// One call of closingOrder with its expected result. The lists are views of arrays that live as
// long as the Case itself, so rows belong in a table like the one below and not in copies that
// outlive it.
struct Case {
  const char* name;
  Room room;
  bool pressed;
  std::initializer_list<Held> held;
  // Indices into `held`, first to close first; empty when the newcomer gets no place now.
  std::initializer_list<std::size_t> order;
  int laterInMs;  // when one passed over leaves its first moments; -1: none was
};

// Expected orders follow from the ages: in the first row 3'000, 2'000, 1'500, 1'200 and 1'100 ms
// give 1, 3, 0, 2, 4. A body has no first moments, so one of 50 ms goes before an idle wait of
// 20'000 ms. The expected delay is what remains of the 1'000 ms for the connection that leaves
// them soonest: of ages 300 and 600 the second gives 400. A hello that came whole gives 0, however
// old it is.
constexpr Case kCases[] = {
    {"stalled longest first, whatever the phase",
     Room::anyConnection, false,
     {{S::helloPending, 1'500}, {S::headPending, 3'000}, {S::bodyPending, 1'200}, {S::requestPending, 2'000},
      {S::handshaking, 1'100}},
     {1, 3, 0, 2, 4}, -1},
    {"a keep-alive wait goes after every stalled one, a body whose head just came included",
     Room::anyConnection, false,
     {{S::idle, 10'000, false}, {S::bodyPending, 50}, {S::idle, 20'000}},
     {1, 2, 0}, -1},
    {"a hello, a handshake, a first request's wait or a head in its first moments is passed over",
     Room::anyConnection, false,
     {{S::helloPending, 200}, {S::headPending, 900}, {S::bodyPending, 1'500}, {S::requestPending, 10},
      {S::handshaking, 300}},
     {2}, 100},
    {"all in their first moments: none now, the newcomer waits",
     Room::anyConnection, false,
     {{S::helloPending, 300}, {S::handshaking, 600}},
     {}, 400},
    {"pressed: those in their first moments too, after the others, stalled longest first",
     Room::anyConnection, true,
     {{S::helloPending, 300}, {S::idle, 5'000}, {S::handshaking, 600}, {S::busy, 10'000, false}},
     {1, 2, 0}, 400},
    {"a hello that came whole is never closed: only the server is slow with it, and it moves on soon",
     Room::anyConnection, true,
     {{S::helloPending, 5'000, true, true}, {S::helloPending, 1'500}},
     {1}, 0},
    {"a stranger's request only when nothing waits; a registered client's never",
     Room::anyConnection, false,
     {{S::busy, 9'000, false}, {S::busy, 5'000}, {S::busy, 8'000}},
     {2, 1}, -1},
    {"a stranger's request is not cut short while a connection waits in its first moments",
     Room::anyConnection, false,
     {{S::busy, 5'000}, {S::helloPending, 100}},
     {}, 900},
    {"a stranger's request in its first moments is passed over",
     Room::anyConnection, false,
     {{S::busy, 100}, {S::busy, 2'000}},
     {1}, 900},
    {"a hello that came whole keeps strangers' requests from being cut short: the newcomer waits",
     Room::anyConnection, false,
     {{S::busy, 5'000}, {S::helloPending, 3'000, true, true}},
     {}, 0},
    {"only registered clients' requests: nothing to wait for",
     Room::anyConnection, true,
     {{S::busy, 5'000, false}, {S::busy, 100, false}},
     {}, -1},
    {"at the handshakes' cap only a handshake goes",
     Room::handshake, false,
     {{S::bodyPending, 5'000}, {S::helloPending, 1'500}, {S::idle, 9'000}, {S::handshaking, 1'200},
      {S::busy, 9'000}},
     {1, 3}, -1},
    {"while strangers hold their share only a stranger goes",
     Room::stranger, false,
     {{S::idle, 9'000, false}, {S::bodyPending, 1'500}, {S::headPending, 3'000, false}, {S::idle, 2'000}},
     {1, 3}, -1},
    {"no connection at all", Room::anyConnection, true, {}, {}, -1},
};

TEST(ClosingOrderTest, StalledLongestFirstAndNeverAClientInItsFirstMoments) {
  // Read once and handed to closingOrder, so that the expected times below can be compared
  // exactly, without a tolerance.
  const auto now = std::chrono::steady_clock::now();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<ServerConnection::Standing> standings;
    for (const auto& held : c.held) {
      standings.push_back({held.standing, now - milliseconds(held.forMs), held.stranger, held.helloSeen});
    }
    const auto chosen = closingOrder(standings, c.room, now, kFirstMoments, c.pressed);
    EXPECT_EQ(chosen.order, std::vector<std::size_t>(c.order));
    // Zero is a real answer, "look again right now", so only a negative number can stand for no
    // time at all.
    if (c.laterInMs < 0) {
      EXPECT_FALSE(chosen.later.has_value());
    } else {
      ASSERT_TRUE(chosen.later.has_value());
      EXPECT_EQ(*chosen.later, now + milliseconds(c.laterInMs));
    }
  }
}

}  // namespace
}  // namespace veltrix
