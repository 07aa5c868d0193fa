/*
 * Chooses a compression for an answer from the request's Accept-Encoding value and applies it to
 * the body in memory. compressResponse drives the rest: it passes over answers that should stay as
 * they are, lets negotiateContentCoding weigh the client's list, and hands the body to
 * compressContent. The response is changed only after compression has succeeded, so a caller that
 * catches the exception can still send the plain body.
 */
#include "http/content_coding.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "foundation/text.h"
#include "http/http_request.h"
#include "http/http_response.h"

namespace veltrix {
namespace {

// Optional white space around list items and parameters.
std::string_view trim(std::string_view s) { return text::trim(s, " \t"); }

// The q value of one list item ("gzip;q=0.5"); 1 when absent, 0 when unreadable.
double qualityOf(std::string_view parameters) {
  // Parameters before q are skipped: "level=1;q=0.5" gives 0.5.
  while (!parameters.empty()) {
    const std::size_t semi = parameters.find(';');
    std::string_view parameter = trim(parameters.substr(0, semi));
    parameters = semi == std::string_view::npos ? std::string_view{} : parameters.substr(semi + 1);
    if (parameter.size() > 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
      // strtod needs a terminated string, which a view into the header does not give. The check on
      // end refuses trailing characters, so "0.5x" counts as 0.
      const std::string number(parameter.substr(2));
      char* end = nullptr;
      const double q = std::strtod(number.c_str(), &end);
      if (end == number.c_str() || *end != '\0' || q < 0 || q > 1) return 0;
      return q;
    }
  }
  return 1;
}

}  // namespace

std::string_view contentCodingName(ContentCoding coding) {
  return coding == ContentCoding::gzip ? "gzip" : "deflate";
}

std::optional<ContentCoding> negotiateContentCoding(std::string_view acceptEncoding) {
  // -1 means not named, as distinct from an explicit q=0, so "*" fills in only codings the client
  // left out. For "gzip;q=0, *", gzip stays 0, deflate becomes 1, and deflate is chosen.
  double gzip = -1, deflate = -1, any = -1;
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);
    const std::size_t semi = item.find(';');
    const std::string_view name = trim(item.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1.0 : qualityOf(item.substr(semi + 1));
    if (text::equalsIgnoringCase(name, "gzip") || text::equalsIgnoringCase(name, "x-gzip")) {
      gzip = q;
    } else if (text::equalsIgnoringCase(name, "deflate")) {
      deflate = q;
    } else if (name == "*") {
      any = q;
    }
  }
  if (gzip < 0) gzip = any;
  if (deflate < 0) deflate = any;
  // Without a "*" an unnamed coding is still -1 here and counts as refused, just like q=0.
  if (gzip <= 0 && deflate <= 0) return std::nullopt;
  return gzip >= deflate ? ContentCoding::gzip : ContentCoding::deflate;
}

std::string compressContent(std::string_view data, ContentCoding coding) {
  z_stream stream{};
  // windowBits 15 + 16 writes a gzip member; plain 15 a zlib stream.
  const int windowBits = coding == ContentCoding::gzip ? 15 + 16 : 15;
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: deflateInit2 failed");
  }
  std::string out;
  // The buffer holds deflate's worst case, which lets the single Z_FINISH call below complete the
  // stream; any result but Z_STREAM_END is therefore a failure.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  // Freed before the result is checked, so the throw below does not leak zlib's state.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
  out.resize(written);
  return out;
}

void compressResponse(const HttpRequest& request, HttpResponse& response, std::size_t minimumSize) {
  if (response.file || response.body.size() < minimumSize || response.header("Content-Encoding")) return;
  const auto accepted = request.header("Accept-Encoding");
  if (!accepted) return;
  const auto coding = negotiateContentCoding(*accepted);
  if (!coding) return;
  response.body = compressContent(response.body, *coding);
  response.setHeader("Content-Encoding", std::string(contentCodingName(*coding)));
  response.addHeader("Vary", "Accept-Encoding");
}

}  // namespace veltrix
