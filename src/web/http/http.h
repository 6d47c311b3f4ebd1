#pragma once

// The request a handler receives (web/request.h), its body and the response writer it answers
// through. Handlers are coroutines; a request and its writer belong to one connection's coroutine
// and are not shared.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/headers.h"
#include "web/http/request.h"
#include "web/http/url.h"

namespace tarnwell::web {

// A request body, read as it arrives from the client.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `size` bytes; 0 bytes with no error means the body has ended.
  virtual boost::asio::awaitable<std::pair<std::size_t, boost::system::error_code>> Read(
      char* data, std::size_t size) = 0;
};

class HijackedConn;

// The status a request counts as when its client went away before its response was complete. It
// is no status of HTTP's and never goes out: a common convention in access logs.
inline constexpr int kClientClosedRequest = 499;

// What a handler writes its response through. Optional capabilities are offered when the
// Can... test says so; wrapping writers derive from ForwardingWriter (web/forwarding_writer.h) and
// so offer exactly what the writer inside offers.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sets the status; the first call counts, later ones are ignored. Nothing is sent yet.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes (status 200 when none was set).
  virtual boost::asio::awaitable<boost::system::error_code> Write(std::string_view data) = 0;

  // Ends the response without completing it: the client's connection is closed after what was
  // sent, so a truncated body never looks complete.
  virtual void Abort() = 0;

  // Ends the response without an answer: nothing more goes out, the connection is closed, and
  // no answer of the server's own takes the place of one that never started. For a client that
  // went away, stopped sending its request, or broke the protocol so that no answer can be given.
  // `status` is what the request counts as for the writers that record it; it is never sent.
  virtual void Drop(int status) = 0;

  // Completes the response now (what is held goes out and the body is ended) although the
  // handler goes on; later writes fail. Writers that cannot do so flush instead.
  virtual boost::asio::awaitable<boost::system::error_code> Complete() { return Flush(); }

  virtual bool CanFlush() const { return false; }
  virtual boost::asio::awaitable<boost::system::error_code> Flush();
  virtual bool CanHijack() const { return false; }
  // Takes the connection over; gives null and an error text when that is not possible.
  virtual boost::asio::awaitable<std::unique_ptr<HijackedConn>> Hijack(std::string* error);
  virtual bool CanCloseNotify() const { return false; }
  // Calls `onGone` (on the connection's executor) when the client closes its connection while
  // the handler runs. One callback at a time; an empty function removes it.
  virtual void SetCloseNotify(std::function<void()> onGone);

  // Hands over work to do once the response is complete (a report about it): it runs while the
  // connection goes on to its next request, so that the client waits for none of it. A connection
  // runs one such work at a time (a second waits here for the first to end) and ends only after
  // it. Writers with no connection of their own run the work before returning.
  virtual boost::asio::awaitable<void> RunAfter(boost::asio::awaitable<void> work);
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

}  // namespace tarnwell::web
