#pragma once

// Pipelined exchanges with the agent (agent.pipeline): many questions in flight on one connection,
// each carrying an identifier that its answer echoes (protocol/agent_pipeline.h). One Pipeline per
// worker, used on that worker's event loop only: no locks.
//
// Connections come from the worker's ConnPool, so agent.max_connections and the pool's filling
// hold as for plain exchanges, and are then kept by the pipeline for as long as they work. A
// question goes to the oldest connection with room (fewer than `maxInFlight` in flight): filling
// one connection before the next puts the most questions of an event-loop turn into one write. A
// new connection is taken only when every open one is full. The questions of one turn go out in
// one write per connection, and one reader per connection takes the answers, several per read.
// One question at a time takes a connection from the pool; the others that find no room wait for
// it, or for room on an open connection, rather than each taking a connection of its own.
//
// Every answer must carry the identifier of the oldest question in flight on its connection. An
// answer with another identifier, one with nothing in flight, one over kMaxAnswerLine, one that
// fits no form, a failed read or write, and a question whose time ran out close the connection:
// what comes after them on it can no longer be matched to its question. Every question still in
// flight on it fails, and is asked again on another connection within the retry rule below. A
// question never takes an answer that was not given to its own identifier.
//
// What it does not do: give connections back to the pool (a worker holds about its peak number
// of questions at once divided by `maxInFlight`, all of them within agent.max_connections), nor
// count, log or report a call's outcome (Client::Intercept does, as for plain exchanges).

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "log/logger.h"
#include "protocol/agent_request.h"

namespace tarnwell::client {

class ConnPool;
class ConnLimit;
struct AgentConn;

// The most attempts one call makes, the retry rule of plain and pipelined calls alike: one for each
// connection it may find gone stale (the agent restarted, or closed it), and one more, which then
// has to dial. `reusable`: the pool's idle connections, and for a pipelined call the pipelined
// connections open too. An answer over kMaxAnswerLine is not asked again, since the agent would
// give it again, and no attempt starts after the call's deadline.
inline int64_t MaxAttempts(std::size_t reusable) { return static_cast<int64_t>(reusable) + 1; }

class Pipeline {
 public:
  // `limit`: the process's limit on agent connections, which `pool` takes its connections under.
  Pipeline(ConnPool& pool, std::shared_ptr<const ConnLimit> limit, logging::FieldLogger logger,
           std::size_t maxInFlight);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Asks one question, on as many connections as the retry rule allows, until `deadline`.
  boost::asio::awaitable<protocol::AgentResult> Ask(
      const protocol::AgentRequest& request,
      std::optional<std::chrono::steady_clock::time_point> deadline);

  // Pipelined connections open.
  std::size_t OpenCount() const { return conns_.size(); }
  // The same count, for a reader on another thread (the metrics).
  const std::atomic<int64_t>& OpenGauge() const { return open_; }

 private:
  struct Conn;
  struct Question;

  Conn* withRoom();
  // Whether a question that finds no room waits for some rather than take a connection: while
  // another question takes one, or while every connection the limit allows is open and some of
  // them are this worker's, whose answers make room.
  bool waitForRoom() const;
  // Waits until room may have come (a connection opened or failed, an answer was taken) or until
  // `deadline`; false at the deadline.
  boost::asio::awaitable<bool> awaitRoom(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  void wakeWaiters(std::size_t n = SIZE_MAX);
  std::shared_ptr<Conn> adopt(std::shared_ptr<AgentConn> agent);
  void send(Conn& c, Question& q, const protocol::AgentRequest& request);
  void flush(const std::shared_ptr<Conn>& c);
  boost::asio::awaitable<void> read(std::shared_ptr<Conn> c, std::shared_ptr<bool> alive);
  void take(Conn& c, std::size_t n);
  void answer(Conn& c, std::string_view line);
  void fail(Conn& c, const std::string& error);

  ConnPool& pool_;
  const std::shared_ptr<const ConnLimit> limit_;
  logging::FieldLogger logger_;
  const std::size_t maxInFlight_;
  // In the order they were opened, the order in which they are filled.
  std::vector<std::shared_ptr<Conn>> conns_;
  std::atomic<int64_t> open_{0};  // conns_.size(), kept for OpenGauge
  // One counter for the worker's connections: an identifier is never used twice, so an answer
  // given to a question of another connection, or of an earlier life of this one, matches nothing.
  uint64_t nextId_ = 1;
  bool opening_ = false;  // a question is taking a connection from the pool
  // The wake-ups of the questions that wait for room, oldest first; each in its asker's frame.
  std::deque<boost::asio::steady_timer*> roomWaiters_;
  // Cleared when the pipeline goes: a reader or a write that ends later leaves it alone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarnwell::client
