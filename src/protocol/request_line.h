#pragma once

// The agent's side of the agent line protocol: reading a request line ("GET {...}\n",
// "LOG {...}\n") into a record and writing the one answer line. The proxy's side is
// protocol/agent_request.h. A RequestLineParser and the record it fills are reused for every line
// of a connection, so a warm connection allocates nothing per line; neither is thread-safe (one per
// connection); the answer writers are pure functions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::protocol {

enum class Command { kGet, kLog };

// The members of a GET or LOG record. A member that is missing or null keeps its empty value.
struct AgentRecord {
  Command command = Command::kGet;
  bool useJson = false;  // the peer understands JSON answers; otherwise the "code|location" form
  int64_t statusCode = 0;
  std::string host;
  std::string requestUri;
  std::string userAgent;
  std::string referer;
  std::string scheme;
};

class RequestLineParser {
 public:
  RequestLineParser();
  ~RequestLineParser();
  RequestLineParser(const RequestLineParser&) = delete;
  RequestLineParser& operator=(const RequestLineParser&) = delete;

  // Reads one request line (its line feed may be included) into `record`. Gives the reason when
  // the line is not a request line; the record is then unspecified.
  std::optional<std::string_view> Parse(std::string_view line, AgentRecord& record);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a record in the shape the proxy writes (protocol/agent_request.h): its members in that
// order, texts of printable ASCII without escapes, an integer status code. Gives false for any
// other text, which only the JSON parser can judge; the record is then unspecified. A record it
// reads is what the JSON parser reads from the same text, with less work: RequestLineParser
// tries it first.
bool ReadPlainRecord(std::string_view json, AgentRecord& record);

// The answer that says "no match" (also the answer to every LOG line and to a malformed line).
void AppendNoMatch(std::string& out, bool useJson);

// A redirect answer: {"status_code":N,"location":"..."} with the proxy's HTML-safe escaping, or
// "N|location" for a peer without JSON answers.
void AppendRedirect(std::string& out, bool useJson, int status, std::string_view location);

}  // namespace tarnwell::protocol
