#include "agent/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/rules.h"
#include "base/write_first.h"
#include "protocol/line_read.h"
#include "protocol/request_line.h"

namespace tarnwell::agent {

namespace asio = boost::asio;
using protocol::AgentRecord;
using protocol::AppendNoMatch;
using protocol::AppendRedirect;
using protocol::Command;
using protocol::RequestLineParser;

namespace {

constexpr std::size_t kInitialBuffer = 16 * 1024;
// The proxy accepts request heads up to about 1 MiB and escaping can make a text six times
// longer; a longer line is skipped (and answered) without being held in memory.
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

// The state of one connection, reused for every line on it.
class Connection {
 public:
  explicit Connection(ServerContext& context) : context_(context) {}

  // Appends the answer to one request line (its line feed included) to `out`.
  void Answer(std::string_view line, std::string& out) {
    if (auto problem = parser_.Parse(line, record_)) {
      context_.ReportMalformed(*problem, line);
      AppendNoMatch(out, true);
      return;
    }
    if (record_.command == Command::kLog) {
      if (auto error = context_.accessLog.Add(record_)) context_.ReportAccessLogError(*error);
      AppendNoMatch(out, record_.useJson);
      return;
    }
    if (context_.rules.Generation() != generation_) {
      std::tie(rules_, generation_) = context_.rules.Load();
    }
    location_.clear();
    const int status = rules_->Match(RequestView{record_.host, record_.requestUri, record_.scheme},
                                     location_, scratch_);
    if (status == 0) {
      AppendNoMatch(out, record_.useJson);
    } else {
      AppendRedirect(out, record_.useJson, status, location_);
    }
  }

  void AnswerOverlong(std::string& out) {
    context_.ReportMalformed("request line too long", {});
    AppendNoMatch(out, true);
  }

 private:
  ServerContext& context_;
  RequestLineParser parser_;
  AgentRecord record_;
  std::shared_ptr<const RuleSet> rules_;
  uint64_t generation_ = 0;
  RuleSet::Scratch scratch_;
  std::string location_;
};

}  // namespace

asio::awaitable<void> Serve(asio::generic::stream_protocol::socket socket, ServerContext& context) {
  boost::system::error_code nonBlocking;
  socket.non_blocking(true, nonBlocking);
  if (nonBlocking) co_return;
  Connection connection(context);
  std::vector<char> buffer(kInitialBuffer);
  std::size_t begin = 0, end = 0;  // bytes read and not yet answered
  bool skipping = false;           // inside a line longer than kMaxLine
  std::string out;
  for (;;) {
    // Answer every complete line, then send all the answers in one write.
    out.clear();
    while (begin < end) {
      const void* nl = std::memchr(buffer.data() + begin, '\n', end - begin);
      if (nl == nullptr) break;
      const std::size_t next = static_cast<const char*>(nl) - buffer.data() + 1;
      if (skipping) {
        skipping = false;
        connection.AnswerOverlong(out);
      } else {
        connection.Answer(std::string_view(buffer.data() + begin, next - begin), out);
      }
      begin = next;
    }
    if (!out.empty()) {
      // What the socket takes at once (base/write_first.h), as it takes a few answer lines whole;
      // the rest waits for room.
      boost::system::error_code ec;
      const std::size_t sent = WriteNow(socket, asio::buffer(out), ec);
      if (ec) co_return;
      if (sent < out.size()) {
        std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(out) + sent,
                                                               asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    }

    // Keep the start of the next line at the front of the buffer.
    if (begin == end) {
      begin = end = 0;
      // One long line should not pin its memory for the rest of the connection.
      if (buffer.size() > kInitialBuffer) std::vector<char>(kInitialBuffer).swap(buffer);
    } else if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == buffer.size()) {
      if (buffer.size() < kMaxLine) {
        buffer.resize(std::min(buffer.size() * 2, kMaxLine));
      } else {
        skipping = true;
        end = 0;
      }
    }

    // After a read that took whole lines and found nothing after them, not even an end of stream
    // (protocol/line_read.h), this one waits for readiness without trying first; an end of stream
    // that came with the lines (a peer that shut its side after its last line) it sees at once.
    auto [ec, n] = co_await socket.async_read_some(
        protocol::LineReadBuffer(buffer.data() + end, buffer.size() - end),
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the peer closed, or the connection failed: either way it is over
    end += n;
  }
}

}  // namespace tarnwell::agent
