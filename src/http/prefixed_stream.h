#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace veltrix {

// A stream that reads back `prefix` first, then from `Stream`: the bytes a
// peer sent right behind an upgrade request, which the HTTP reader took from
// the transport together with the head. Writes go straight to `Stream`. The
// prefix is freed once it has been read; after that a read costs nothing
// more than one of `Stream`.
//
// Used from the transport's strand only, like the stream it wraps.
template <class Stream>
class PrefixedStream {
 public:
  using next_layer_type = Stream;
  using executor_type = typename Stream::executor_type;

  PrefixedStream(Stream&& next, std::string prefix) : next_(std::move(next)), prefix_(std::move(prefix)) {}
  PrefixedStream(PrefixedStream&&) = default;
  PrefixedStream& operator=(PrefixedStream&&) = default;
  PrefixedStream(const PrefixedStream&) = delete;
  PrefixedStream& operator=(const PrefixedStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Stream& next_layer() noexcept { return next_; }
  const Stream& next_layer() const noexcept { return next_; }

  // Bytes of the prefix not read yet.
  std::size_t pending() const noexcept { return prefix_.size() - served_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& target) {
          if (pending() == 0) {
            next_.async_read_some(target, std::move(handler));
            return;
          }
          const std::size_t n =
              boost::asio::buffer_copy(target, boost::asio::buffer(prefix_.data() + served_, pending()));
          served_ += n;
          if (pending() == 0) {
            std::string().swap(prefix_);
            served_ = 0;
          }
          // A completion never runs inside the call that started it.
          boost::asio::post(next_.get_executor(),
                            boost::beast::bind_front_handler(std::move(handler), boost::system::error_code(), n));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return next_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

 private:
  Stream next_;
  std::string prefix_;
  std::size_t served_ = 0;
};

// Beast's WebSocket stream ends its transport through these; they end the
// wrapped stream (a TLS shutdown, or a TCP one).
template <class Stream>
void teardown(boost::beast::role_type role, PrefixedStream<Stream>& stream, boost::system::error_code& ec) {
  using boost::beast::teardown;
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Stream, class TeardownHandler>
void async_teardown(boost::beast::role_type role, PrefixedStream<Stream>& stream, TeardownHandler&& handler) {
  using boost::beast::async_teardown;
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace veltrix
