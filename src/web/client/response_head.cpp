/*
 * Locates a whole response head in received bytes, feeds it to the Beast parser and answers
 * questions about the result. The order of calls matters: FindHeadEnd has to find the end before
 * PutHead gets the head, and AnnouncedLength reads a parser that PutHead has filled. PutHead goes
 * by the flags from ScanFraming when it chooses between the bytes as they came and a copy from
 * WithoutContentLength. What must last between calls is held by the caller.
 */
#include "web/client/response_head.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <limits>
#include <utility>

#include "base/tokens.h"

namespace tarnwell::web {

namespace http = boost::beast::http;
using boost::system::error_code;

// The search backs up three bytes because the terminator may straddle two reads. With 20 bytes
// scanned, the last three being CR LF CR, it restarts at 17, and an LF arriving next gives 21.
// `scanned` must be 0 for each new head.
std::size_t FindHeadEnd(std::string_view data, std::size_t& scanned) {
  const std::size_t from = scanned >= 3 ? scanned - 3 : 0;
  const std::size_t at = data.find("\r\n\r\n", from);
  scanned = data.size();
  return at == std::string_view::npos ? at : at + 4;
}

HeadFraming ScanFraming(std::string_view head) {
  HeadFraming f;
  std::size_t lineStart = head.find("\r\n");
  while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
    lineStart += 2;
    const std::size_t eol = head.find("\r\n", lineStart);
    const std::string_view line = head.substr(lineStart, eol - lineStart);
    const std::string_view name = line.substr(0, line.find(':'));
    f.contentLength = f.contentLength || EqualsIgnoreCase(name, "Content-Length");
    f.transferEncoding = f.transferEncoding || EqualsIgnoreCase(name, "Transfer-Encoding");
    lineStart = eol;
  }
  return f;
}

std::string WithoutContentLength(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  std::size_t lineStart = 0;
  while (lineStart < head.size()) {
    std::size_t eol = head.find("\r\n", lineStart);
    eol = eol == std::string_view::npos ? head.size() : eol + 2;
    const std::string_view line = head.substr(lineStart, eol - lineStart);
    const std::size_t colon = line.find(':');
    // The status line is kept by its position and the empty line because it has no colon, so the
    // result is still a complete head.
    if (lineStart == 0 || colon == std::string_view::npos ||
        !EqualsIgnoreCase(line.substr(0, colon), "Content-Length"))
      out.append(line);
    lineStart = eol;
  }
  return out;
}

error_code PutHead(ResponseParser& parser, std::string_view head, bool& untrusted) {
  const HeadFraming framing = ScanFraming(head);
  error_code ec;
  if (framing.contentLength && framing.transferEncoding) {
    untrusted = true;
    const std::string cleaned = WithoutContentLength(head);
    parser.put(boost::asio::buffer(cleaned), ec);
  } else {
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  }
  if (ec) return ec;
  if (!parser.is_header_done()) return http::error::bad_version;
  return {};
}

bool HasNoBody(int status) { return status / 100 == 1 || status == 204 || status == 304; }

Result<int64_t, TransportError> AnnouncedLength(const ResponseParser& parser) {
  const auto length = parser.content_length();
  // Comes before the status test, so an unrepresentable length fails even on a 204, while a 304
  // announcing 500 gives 0.
  if (length && *length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Fail(TransportError{FailureKind::kMalformed,
                               "malformed HTTP response: Content-Length out of range"});
  if (HasNoBody(parser.get().result_int())) return int64_t{0};
  return length ? static_cast<int64_t>(*length) : int64_t{-1};
}

// Sorted to find the repeats, so that a backend listing many names costs n log n, not n squared.
std::vector<std::string> DistinctTrailerNames(const Headers& header) {
  std::vector<std::pair<std::string, std::size_t>> seen;  // lower-cased name, position
  std::vector<std::string_view> names;
  for (std::string_view v : header.Values("Trailer"))
    ForEachListElement(v, [&](std::string_view name) {
      seen.emplace_back(LowerAscii(name), names.size());
      names.push_back(name);
    });
  std::sort(seen.begin(), seen.end());
  std::vector<bool> keep(names.size(), false);
  // For "X-A, x-b, x-a" the sorted pairs are (x-a, 0), (x-a, 2), (x-b, 1). Equal names sort by
  // position, so the first of each run is the earliest spelling: positions 0 and 1 are kept,
  // giving X-A, x-b.
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (i == 0 || seen[i].first != seen[i - 1].first) keep[seen[i].second] = true;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (keep[i]) out.emplace_back(names[i]);
  return out;
}

}  // namespace tarnwell::web
