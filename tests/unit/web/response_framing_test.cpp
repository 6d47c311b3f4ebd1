// How the server frames a handler's response: the framing decision over the handler's fields and
// the request, and the head written from it.

#include "web/server/response_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnwell::web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Tests the framing of a response in two stages: first the decision alone, then the head and the
// part of the body that go out because of it. Make turns a row's pairs into Headers, keeping order
// and duplicates, since repeated Content-Length fields are among the inputs. DecideResponseFraming
// gets only the number of bytes held, while AppendResponseHead gets the bytes themselves and
// returns those to send.
Headers Make(const Fields& fields) {
  Headers h;
  for (const auto& [name, value] : fields) h.Add(name, value);
  return h;
}

TEST(ResponseFramingTest, DecisionOnEachResponse) {
  struct Case {
    const char* what;
    Fields fields;
    ResponseHeadInput in;
    // Body bytes at hand when the head is decided. They give the length only if the handler is
    // done; while it streams, more may follow.
    std::size_t held;
    // expected
    int64_t contentLength;
    // lengthFromBody marks a length taken from the held bytes and not from the handler's field; in
    // those rows contentLength equals held.
    bool chunked, closeAfter, lengthFromBody;
  };
  const ResponseHeadInput streaming{.status = 200};
  const ResponseHeadInput done{.status = 200, .handlerDone = true};
  const ResponseHeadInput done10{.status = 200, .is11 = false, .handlerDone = true};
  // HTTP/1.0 has no chunked coding, so a body of unknown length can only end with the connection,
  // hence closeAfter.
  const ResponseHeadInput streaming10{.status = 200, .is11 = false};
  // With nothing held, no length is announced: a HEAD handler may simply have written no body, and
  // 0 would then misstate what GET returns.
  const ResponseHeadInput head{.status = 200, .isHead = true, .handlerDone = true};
  const ResponseHeadInput closing{.status = 200, .handlerDone = true, .mustClose = true};
  // A length of -1 means none is known. An unusable Content-Length is not replaced by the held
  // size: an empty one with 4 bytes held still goes chunked. 9223372036854775808 is one more than
  // int64 can hold and counts as unusable. The chunked flag stays false when the handler set
  // Transfer-Encoding itself, so false does not mean that the response has no such field.
  const Case cases[] = {
      {"finished body: its length", {}, done, 5, 5, false, false, true},
      {"finished empty body: length 0", {}, done, 0, 0, false, false, true},
      {"finished body, HTTP/1.0: length, kept", {}, done10, 5, 5, false, false, true},
      {"streaming: chunked", {}, streaming, 5, -1, true, false, false},
      {"streaming HTTP/1.0: to the end of the connection",
       {},
       streaming10,
       5,
       -1,
       false,
       true,
       false},
      {"declared length", {{"Content-Length", "10"}}, streaming, 3, 10, false, false, false},
      {"declared twice alike",
       {{"Content-Length", "10"}, {"content-length", "10"}},
       streaming,
       0,
       10,
       false,
       false,
       false},
      {"declared twice unlike: unknown length",
       {{"Content-Length", "10"}, {"Content-Length", "11"}},
       streaming,
       0,
       -1,
       true,
       false,
       false},
      {"declared not a number", {{"Content-Length", "ten"}}, streaming, 0, -1, true, false, false},
      {"declared negative", {{"Content-Length", "-1"}}, streaming, 0, -1, true, false, false},
      {"declared with a sign", {{"Content-Length", "+5"}}, streaming, 0, -1, true, false, false},
      {"declared empty: none made up", {{"Content-Length", ""}}, done, 4, -1, true, false, false},
      {"declared over int64",
       {{"Content-Length", "9223372036854775808"}},
       streaming,
       0,
       -1,
       true,
       false,
       false},
      {"handler's chunked wins over its length",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "10"}},
       done,
       4,
       -1,
       false,
       false,
       false},
      {"handler's other coding: closes",
       {{"Transfer-Encoding", "gzip"}},
       done,
       4,
       -1,
       false,
       true,
       false},
      {"announced trailers: no length made up",
       {{"Trailer", "X-Sum"}},
       done,
       4,
       -1,
       true,
       false,
       false},
      {"empty Trailer announces nothing", {{"Trailer", " , "}}, done, 4, 4, false, false, true},
      {"204: no body, no framing",
       {},
       {.status = 204, .handlerDone = true},
       0,
       -1,
       false,
       false,
       false},
      {"304 streaming: no framing", {}, {.status = 304}, 0, -1, false, false, false},
      {"1xx: no framing", {}, {.status = 103}, 0, -1, false, false, false},
      {"HEAD, nothing held: no length", {}, head, 0, -1, false, false, false},
      {"HEAD with a body held: its length", {}, head, 7, 7, false, false, true},
      {"HEAD streaming: not chunked",
       {},
       {.status = 200, .isHead = true},
       0,
       -1,
       false,
       false,
       false},
      {"client asked to close", {}, closing, 2, 2, false, true, true},
  };
  for (const Case& c : cases) {
    const ResponseFraming f = DecideResponseFraming(Make(c.fields), c.in, c.held);
    // Four separate checks, so a failing row shows each part of the decision that is wrong.
    EXPECT_EQ(f.contentLength, c.contentLength) << c.what;
    EXPECT_EQ(f.chunked, c.chunked) << c.what;
    EXPECT_EQ(f.closeAfter, c.closeAfter) << c.what;
    EXPECT_EQ(f.lengthFromBody, c.lengthFromBody) << c.what;
  }
}

TEST(ResponseFramingTest, HeadAsWritten) {
  struct Case {
    const char* what;
    Fields fields;
    ResponseHeadInput in;
    std::string held;
    std::string head;
    std::string sent;  // the part of `held` that goes out behind the head
  };
  // Each row brings its own Date, so the expected text never depends on the clock.
  const Fields dated = {{"Date", "Mon, 02 Jan 2006 15:04:05 GMT"}};
  // In the second row "003" and "3" are the same number, so a single "Content-Length: 3" is
  // written and "hello" is cut to "hel". That row also names keep-alive, because HTTP/1.0 closes
  // by default. The 304 loses its Content-Length but keeps its ETag.
  const Case cases[] = {
      {"made-up length and sniffed type after the handler's fields",
       dated,
       {.status = 200, .handlerDone = true},
       "hello",
       "HTTP/1.1 200 OK\r\nDate: Mon, 02 Jan 2006 15:04:05 GMT\r\nContent-Length: 5\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\n",
       "hello"},
      {"declared length rewritten once, body cut to it, HTTP/1.0 kept alive",
       {{"Date", "x"}, {"Content-Type", "a/b"}, {"Content-Length", "003"}, {"Content-Length", "3"}},
       {.status = 200, .is11 = false},
       "hello",
       "HTTP/1.0 200 OK\r\nDate: x\r\nContent-Type: a/b\r\nContent-Length: 3\r\n"
       "Connection: keep-alive\r\n\r\n",
       "hel"},
      {"streaming HTTP/1.1: chunked, closing as asked",
       {{"Date", "x"}, {"Content-Type", "a/b"}},
       {.status = 200, .mustClose = true},
       "",
       "HTTP/1.1 200 OK\r\nDate: x\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n",
       ""},
      {"no framing fields on a 304",
       {{"Date", "x"}, {"Content-Length", "5"}, {"ETag", "\"e\""}},
       {.status = 304},
       "",
       "HTTP/1.1 304 Not Modified\r\nDate: x\r\nETag: \"e\"\r\n\r\n",
       ""},
      {"a code without a reason phrase",
       {{"Date", "x"}, {"Content-Type", "a/b"}},
       {.status = 599, .handlerDone = true},
       "",
       "HTTP/1.1 599 status code 599\r\nDate: x\r\nContent-Type: a/b\r\nContent-Length: 0\r\n\r\n",
       ""},
  };
  for (const Case& c : cases) {
    const Headers h = Make(c.fields);
    // Starts empty for each row, since the call appends to it.
    std::string head;
    ResponseFraming f;
    const std::string_view sent = AppendResponseHead(head, h, c.in, c.held, f);
    EXPECT_EQ(head, c.head) << c.what;
    EXPECT_EQ(sent, c.sent) << c.what;
    // Counts the handler's fields, not the lines written: the 304 row has three fields and writes
    // two, and the row with two lengths still counts four.
    EXPECT_EQ(f.headFields, h.Size()) << c.what;
  }
}

}  // namespace
}  // namespace tarnwell::web
