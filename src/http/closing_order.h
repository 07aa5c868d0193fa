#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "http/server_connection.h"

namespace veltrix {

// Which connections a server at one of its caps may close to make room for a
// newcomer, and in which order. It only weighs standings; HttpServer gathers
// them and does the closing.
//
// The first closed is the connection stalled longest in its phase, among
// those waiting on their client: a TLS hello or the rest of a handshake, the
// first request, a head, a body. Then connections kept alive for a next
// request, idle longest first. Strangers whose request is being answered go
// only when there is none of those at all, the one whose request has run
// longest first; a registered client's busy connection never goes.
//
// A connection that is progressing normally looks, in the first moments of
// its hello, its handshake, its wait for the first request, its head or its
// answer, just like one that has stalled there: a client the scheduler holds
// back for a few milliseconds between its connect and its hello looks like a
// connection that never sends one. So none is closed before it has been
// `firstMoments` in such a phase; `later` says when the first of those passed
// over may be. Once the newcomer has waited `firstMoments` itself
// (`pressed`), they are taken too, stalled longest first, after the others:
// a client that keeps starting new phases cannot hold the cap for ever.
struct ClosingOrder {
  // Who may be closed for this newcomer.
  enum class Room {
    anyConnection,
    handshake,  // only a connection in its TLS handshake (the handshakes' cap)
    stranger,   // only a stranger (the strangers hold their share)
  };

  // Indices into the standings, the first to close first. A connection in
  // its handshake may still turn out to have its client's part waiting
  // (ServerConnection::helloArrived()); the server passes over those.
  std::vector<std::size_t> order;
  // When the earliest connection passed over for its first moments leaves
  // them, or now when one was passed over because its client's hello came
  // whole (it moves on once the server reads it); none when none was: then
  // no connection will be closed for the newcomer however long it waits.
  std::optional<std::chrono::steady_clock::time_point> later;
};

ClosingOrder closingOrder(std::span<const ServerConnection::Standing> standings, ClosingOrder::Room room,
                          std::chrono::steady_clock::time_point now, std::chrono::milliseconds firstMoments,
                          bool pressed);

}  // namespace veltrix
