/*
 * Checks how a response body gets compressed: first the choice of a coding from the
 * Accept-Encoding text alone, then the whole step from a request to a rewritten response.
 * Compressed bodies are judged by inflating them again with zlib itself, so the tests depend on
 * the round trip and not on exact compressed bytes. The last test holds the two cases in which a
 * body must stay as it is.
 */
#include "http/content_coding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>
#include <string>

#include "http/http_request.h"
#include "http/http_response.h"

namespace veltrix {
namespace {

// Inflates with zlib's automatic gzip/zlib header detection, as a client does.
std::string inflateAny(const std::string& data) {
  z_stream stream{};
  // 15 is the largest window, so data made with any smaller one inflates too; adding 32 turns on
  // the header detection.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) throw std::runtime_error("inflateInit2");
  // All output must fit into this 1 MiB, since inflate is called just once; a longer result would
  // end in the exception below.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  // Z_STREAM_END comes only after the checksum at the end matched, so cut or damaged data throws
  // instead of returning a partial text.
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate");
  return out;
}

TEST(ContentCodingTest, NegotiatesByQuality) {
  // Equal quality goes to gzip. A wildcard covers only codings not named: "gzip;q=0, *;q=0.3"
  // leaves deflate. A quality that is no number rules its coding out.
  static const struct {
    const char* accept;
    std::optional<ContentCoding> expected;
  } kCases[] = {
      {"gzip", ContentCoding::gzip},
      {"deflate", ContentCoding::deflate},
      {"gzip, deflate, br", ContentCoding::gzip},
      {"deflate;q=1, gzip;q=0.5", ContentCoding::deflate},
      {"gzip;q=0, deflate;q=0.1", ContentCoding::deflate},
      {"GZIP ; Q=0.9", ContentCoding::gzip},
      {"*", ContentCoding::gzip},
      {"*;q=0", std::nullopt},
      {"gzip;q=0, *;q=0.3", ContentCoding::deflate},
      {"br, identity", std::nullopt},
      {"gzip;q=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(negotiateContentCoding(c.accept), c.expected);
  }
}

TEST(ContentCodingTest, CompressedBodiesInflateBack) {
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + "\n";
  for (ContentCoding coding : {ContentCoding::gzip, ContentCoding::deflate}) {
    SCOPED_TRACE(std::string(contentCodingName(coding)));
    HttpRequest request;
    request.addHeader("Accept-Encoding", std::string(contentCodingName(coding)));
    HttpResponse response;
    response.body = body;
    compressResponse(request, response);
    EXPECT_EQ(response.header("Content-Encoding"), std::string(contentCodingName(coding)));
    EXPECT_EQ(response.header("Vary"), "Accept-Encoding");
    EXPECT_LT(response.body.size(), body.size());
    EXPECT_EQ(inflateAny(response.body), body);
  }
}

TEST(ContentCodingTest, LeavesSmallOrUnacceptedBodiesAlone) {
  HttpRequest accepts;
  accepts.addHeader("Accept-Encoding", "gzip");
  HttpResponse small;
  small.body = "{}";
  compressResponse(accepts, small);
  EXPECT_EQ(small.body, "{}");
  EXPECT_FALSE(small.header("Content-Encoding"));

  HttpResponse large;
  large.body = std::string(5000, 'x');
  // This request accepts no coding; 5000 equal bytes would shrink greatly, so an unchanged size
  // shows that nothing was compressed.
  compressResponse(HttpRequest(), large);
  EXPECT_EQ(large.body.size(), 5000u);
}

}  // namespace
}  // namespace veltrix
