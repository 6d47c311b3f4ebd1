#include "agent/session.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agent/rules.h"
#include "base/write_first.h"
#include "log/logger.h"
#include "protocol/agent_pipeline.h"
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
// An answer buffer that grew past this for a long answer is given back after it.
constexpr std::size_t kKeptAnswerBuffer = 64 * 1024;

// This connection's part of ServerContext::longLineBytes: the room its buffer has beyond the first.
class LongLineCharge {
 public:
  explicit LongLineCharge(std::atomic<std::size_t>& total) : total_(total) {}
  ~LongLineCharge() { Release(); }
  // Takes room for a buffer of `size` bytes; false, with nothing taken, when the budget has none.
  bool Grow(std::size_t size) {
    const std::size_t more = size - kInitialBuffer - held_;
    if (total_.fetch_add(more, std::memory_order_relaxed) + more > kLongLineBudget) {
      total_.fetch_sub(more, std::memory_order_relaxed);
      return false;
    }
    held_ += more;
    return true;
  }
  void Release() {
    total_.fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
  }

 private:
  std::atomic<std::size_t>& total_;
  std::size_t held_ = 0;
};

// The state of one connection, reused for every line on it.
class Connection {
 public:
  explicit Connection(ServerContext& context) : context_(context) {}

  // Appends the answer to one request line (its line feed included) to `out`.
  void Answer(std::string_view line, std::string& out) {
    // A pipelined question: the plain answer to the rest, behind the same identifier. Without a
    // valid identifier it is answered as a malformed line is, and the proxy closes the connection.
    if (protocol::LooksPipelined(line)) {
      const Result<protocol::PipelinedLine> split = protocol::SplitPipelinedLine(line);
      if (!split) {
        context_.ReportMalformed(split.error().text, line);
        AppendNoMatch(out, true);
        return;
      }
      out += split->idText;
      out += ' ';
      line = split->rest;
    }
    if (auto problem = parser_.Parse(line, record_)) {
      context_.ReportMalformed(*problem, line);
      AppendNoMatch(out, true);
      return;
    }
    if (context_.rules.Generation() != generation_) {
      std::tie(rules_, generation_) = context_.rules.Load();
    }
    const RequestView request{record_.host, record_.requestUri, record_.scheme};
    if (record_.command == Command::kLog) {
      if (auto error = context_.accessLog.Add(record_, AnsweringRule(request))) {
        context_.ReportAccessLogError(*error);
      }
      AppendNoMatch(out, record_.useJson);
      return;
    }
    location_.clear();
    const int status = rules_->Match(request, location_, scratch_);
    if (status == 0) {
      AppendNoMatch(out, record_.useJson);
    } else {
      AppendRedirect(out, record_.useJson, status, location_);
    }
  }

  // The rule that answered a reported request: the one that matches it, when the proxy answered
  // with that rule's status. The report carries no rule of its own (the question may have gone on
  // another connection), so the request is matched again; most requests end with a status no
  // rule gives, and those are not matched at all.
  std::string_view AnsweringRule(const RequestView& request) {
    const int64_t status = record_.statusCode;
    if (std::find(std::begin(kRuleStatuses), std::end(kRuleStatuses), status) ==
        std::end(kRuleStatuses)) {
      return {};
    }
    const std::size_t rule = rules_->Find(request, scratch_);
    if (rule == RuleSet::kNoRule || rules_->definition(rule).status != status) return {};
    return rules_->Where(rule);
  }

  // A connection ended for its line: logged at most once a second for each reason.
  void ReportClosed(ThrottledReport& report, std::string_view why) {
    if (!report.Count()) return;
    context_.log.LogWith(logging::kWarning, std::string(why), {{"total", report.Total()}});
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

asio::awaitable<void> Serve(asio::generic::stream_protocol::socket socket, ServerContext& context,
                            LoopConnections& loop, [[maybe_unused]] ConnectionSlot slot) {
  boost::system::error_code nonBlocking;
  socket.non_blocking(true, nonBlocking);
  if (nonBlocking) co_return;
  LoopConnections::Entry entry(loop, socket);
  Connection connection(context);
  LongLineCharge charge(context.longLineBytes);
  std::vector<char> buffer(kInitialBuffer);
  std::size_t begin = 0, end = 0;     // bytes read and not yet answered
  std::optional<uint64_t> lineSince;  // the tick when the line at buffer[begin, end) began
  std::string out;
  for (;;) {
    // Answer every complete line, then send all the answers in one write.
    out.clear();
    bool answered = false;
    while (begin < end) {
      const void* nl = std::memchr(buffer.data() + begin, '\n', end - begin);
      if (nl == nullptr) break;
      const std::size_t next = static_cast<const char*>(nl) - buffer.data() + 1;
      connection.Answer(std::string_view(buffer.data() + begin, next - begin), out);
      answered = true;
      begin = next;
    }
    if (answered) {
      entry.Active();
      lineSince.reset();
    }
    if (begin == end) {
      lineSince.reset();
    } else if (!lineSince) {
      lineSince = loop.Now();
    }
    if (!out.empty()) {
      // What the socket takes at once (base/write_first.h), as it takes a few answer lines whole;
      // the rest waits for room, within the line timeout.
      boost::system::error_code ec;
      const std::size_t sent = WriteNow(socket, asio::buffer(out), ec);
      if (ec) co_return;
      if (sent < out.size()) {
        entry.BusySince(loop.Now());
        std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(out) + sent,
                                                               asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
      if (out.capacity() > kKeptAnswerBuffer) std::string().swap(out);
    }
    if (lineSince) {
      entry.BusySince(*lineSince);
    } else {
      entry.Idle();
    }

    // Keep the start of the next line at the front of the buffer.
    if (begin == end) {
      begin = end = 0;
      // One long line should not pin its memory for the rest of the connection.
      if (buffer.size() > kInitialBuffer) {
        std::vector<char>(kInitialBuffer).swap(buffer);
        charge.Release();
      }
    } else if (begin > 0) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == buffer.size()) {
      // The proxy never writes a longer line: this peer is something else, and no answer to it
      // could keep it in step.
      if (buffer.size() == kMaxRequestLine) {
        connection.ReportClosed(context.longLines,
                                "request line longer than the proxy sends, connection closed");
        co_return;
      }
      const std::size_t size = std::min(buffer.size() * 2, kMaxRequestLine);
      if (!charge.Grow(size)) {
        connection.ReportClosed(
            context.lineMemory,
            "long request lines hold all the memory they may, connection closed");
        co_return;
      }
      buffer.resize(size);
    }

    // After a read that took whole lines and found nothing after them, not even an end of stream
    // (protocol/line_read.h), this one waits for readiness without trying first; an end of stream
    // that came with the lines (a peer that shut its side after its last line) it sees at once.
    auto [ec, n] = co_await socket.async_read_some(
        protocol::LineReadBuffer(buffer.data() + end, buffer.size() - end),
        asio::as_tuple(asio::use_awaitable));
    // The peer closed, the connection failed, or a limit closed it: either way it is over.
    if (ec) co_return;
    end += n;
  }
}

}  // namespace tarnwell::agent
