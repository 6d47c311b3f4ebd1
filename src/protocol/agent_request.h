#pragma once

// The proxy's side of the agent line protocol: the records it sends, the request line it writes
// ("GET {...}\n", "LOG {...}\n") and its reading of the answer line (JSON, or the legacy
// "code|location"). The agent's side is protocol/request_line.h. Pure functions over bytes, safe
// from any thread; the socket side lives in proxy/client/client.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::protocol {

class AgentRequest {
 public:
  virtual ~AgentRequest() = default;
  virtual std::string_view Command() const = 0;
  // Appends the record as a JSON object, members in protocol order, no white space.
  virtual void AppendJson(std::string& out) const = 0;
};

// "GET": should this request be redirected?
class RedirectionRequest final : public AgentRequest {
 public:
  bool UseJson = true;
  std::string Host;
  std::string RequestURI;
  std::string UserAgent;
  std::string Referer;
  std::string Scheme;

  std::string_view Command() const override { return "GET"; }
  void AppendJson(std::string& out) const override;
};

// "LOG": this request was served with StatusCode.
class ErrorLogRequest final : public AgentRequest {
 public:
  bool UseJson = true;
  int64_t StatusCode = 0;
  std::string Host;
  std::string RequestURI;
  std::string UserAgent;
  std::string Referer;
  std::string Scheme;

  std::string_view Command() const override { return "LOG"; }
  void AppendJson(std::string& out) const override;
};

struct RedirectionResponse {
  int64_t StatusCode = 0;
  std::string Location;
  bool operator==(const RedirectionResponse&) const = default;
};

// One exchange's outcome: a record, no match (neither), or an error text. Not a Result: the
// intercepter's callers are given the record and the error each on its own, and a record that
// comes with an error wins over it, which a value-or-error could not carry.
struct AgentResult {
  std::optional<RedirectionResponse> response;
  std::optional<std::string> error;
};

// Appends text as a JSON string in the HTML-safe form: \" \\ \n \r \t, \u00xx for other controls,
// \u003c \u003e \u0026, \u2028 \u2029, and \ufffd for every byte outside valid UTF-8.
void AppendJsonString(std::string& out, std::string_view text);

// The whole request line, command, space, JSON object and line feed, ready for one write.
std::string EncodeRequestLine(const AgentRequest& request);
void AppendRequestLine(std::string& out, const AgentRequest& request);

// Interprets one answer line (its line feed included): the JSON form when it applies, else the
// legacy form.
AgentResult DecodeAnswerLine(std::string_view line);

// The legacy "code|location" form.
AgentResult parseResponse(std::string_view line);

}  // namespace tarnwell::protocol
