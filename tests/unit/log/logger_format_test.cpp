#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/logger.h"
#include "log/logger_formatter.h"
#include "unit/log/logger_memory_sink.h"

namespace tarnwell::logging {
namespace {

Entry MakeEntry(Level level, std::string_view message, const Fields& fields) {
  Entry e;
  e.level = level;
  e.message = message;
  e.fields = &fields;
  e.time = std::chrono::system_clock::now();
  return e;
}

TEST(LogFormatTest, PlainFormLines) {
  struct Case {
    Level level;
    std::string message;
    Fields fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kInfo,
       "listening on 0.0.0.0:80",
       {{"instance", std::string("web1")}},
       "INFO listening on 0.0.0.0:80  instance=web1\n"},
      {kError, "boom", {}, "ERRO boom \n"},
      {kWarning, "", {}, "WARN  \n"},
      {kDebug, "x", {{"n", int64_t{-3}}, {"ok", true}}, "DEBU x  n=-3 ok=true\n"},
      {kPanic, "p", {{"u", uint64_t{7}}}, "PANI p  u=7\n"},
      {kFatal, "f", {}, "FATA f \n"},
      {6, "odd", {}, "UNKN odd \n"},
      {kInfo, "line\nbreak", {{"k", std::string("a b\n")}}, "INFO line\nbreak  k=a b\n\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    formatter().Format(MakeEntry(c.level, c.message, c.fields), out);
    EXPECT_EQ(out, c.want) << c.message;
  }
}

TEST(LogFormatTest, ColouredFormPadsByCodePointsAndCountsSeconds) {
  const Fields none;
  const Fields one = {{"instance", std::string("web1")}};
  struct Case {
    Level level;
    std::string message;
    const Fields* fields;
    int64_t seconds;
    std::string want;
  };
  const std::string e10 =
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  const std::vector<Case> cases = {
      {kInfo, "listening", &one, 12,
       "\x1b[34mINFO\x1b[0m[0012] listening" + std::string(35, ' ') +
           "  \x1b[34minstance\x1b[0m=web1"},
      {kError, "", &none, 0, "\x1b[31mERRO\x1b[0m[0000] " + std::string(44, ' ') + " "},
      {kWarning, std::string(44, 'm'), &none, 10000,
       "\x1b[33mWARN\x1b[0m[10000] " + std::string(44, 'm') + " "},
      {kDebug, std::string(45, 'm'), &none, 5,
       "\x1b[37mDEBU\x1b[0m[0005] " + std::string(45, 'm') + " "},
      {kFatal, e10, &none, -5, "\x1b[31mFATA\x1b[0m[-005] " + e10 + std::string(34, ' ') + " "},
      {9, "u", &none, 1, "\x1b[34mUNKN\x1b[0m[0001] u" + std::string(43, ' ') + " "},
  };
  for (const Case& c : cases) {
    std::string out;
    textFormatter::printColoredAt(out, MakeEntry(c.level, c.message, *c.fields), c.seconds);
    EXPECT_EQ(out, c.want) << c.message;
  }
}

TEST(LogFormatTest, TerminalTestFollowsTheSink) {
  MemorySink memory;
  EXPECT_FALSE(textFormatter::checkIfTerminal(memory));
  // A pipe is an operating-system file but not a terminal.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  class PipeSink final : public Sink {
   public:
    explicit PipeSink(int fd) : fd_(fd) {}
    int Fd() const override { return fd_; }
    std::optional<std::string> Write(std::string_view) override { return std::nullopt; }
    int fd_;
  } pipeSink(fds[1]);
  EXPECT_FALSE(textFormatter::checkIfTerminal(pipeSink));
  close(fds[0]);
  close(fds[1]);
}

TEST(LogFormatTest, FileFormSortsKeysAndQuotesWhatIsNotBare) {
  const Fields fields = {
      {"zeta", std::string("/var/log/x-1.log")},
      {"alpha", std::string("rel-1.2_b+c^d@e")},
      {"empty", std::string("")},
      {"spaced", std::string("a b")},
      {"colon", std::string("a:b")},
      {"eq", std::string("a=b")},
      {"quote", std::string("say \"hi\"\\")},
      {"ctl", std::string("\x01\x7f\t")},
      {"bad", std::string("\xff")},
      {"nbsp", std::string("\xc2\xa0")},
      {"accent", std::string("caf\xc3\xa9")},
      {"priv", std::string("\xee\x80\x80")},
      {"supp", std::string("\xf3\xb0\x80\x80")},
      {"num", int64_t{42}},
      {"flag", false},
  };
  std::string out;
  fileFormatter().Format(MakeEntry(kWarning, "disk full", fields), out);
  const auto space = out.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_TRUE(out.starts_with("time=\"")) << out;
  EXPECT_EQ(out.substr(space),
            " level=warning msg=\"disk full\" accent=\"caf\xc3\xa9\" alpha=rel-1.2_b+c^d@e "
            "bad=\"\\xff\" colon=\"a:b\" ctl=\"\\x01\\x7f\\t\" empty= eq=\"a=b\" flag=false "
            "nbsp=\"\\u00a0\" num=42 priv=\"\\ue000\" quote=\"say \\\"hi\\\"\\\\\" "
            "spaced=\"a b\" supp=\"\\U000f0000\" zeta=/var/log/x-1.log\n");
}

TEST(LogFormatTest, FileFormLeavesOutAnEmptyMessageAndNamesUnknownLevels) {
  const Fields none;
  std::string out;
  fileFormatter().Format(MakeEntry(7, "", none), out);
  EXPECT_NE(out.find(" level=unknown\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("msg="), std::string::npos) << out;
}

TEST(LogFormatTest, TimeForms) {
  // 2018-04-20T12:16:24Z
  const auto t = std::chrono::system_clock::from_time_t(1524226584);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2018-04-20T12:16:24Z");
  EXPECT_EQ(FormatSlashDate(t), "2018/04/20 12:16:24");
  EXPECT_EQ(FormatStamp(std::chrono::system_clock::from_time_t(1522541784)), "Apr  1 00:16:24");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2018-04-20T14:16:24+02:00");
  setenv("TZ", "<-0330>3:30", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339(t), "2018-04-20T08:46:24-03:30");
  unsetenv("TZ");
  tzset();
}

TEST(LogFormatTest, MessageBuilding) {
  EXPECT_EQ(detail::Sprint("a", 1, 2, "b", true, false), "a1 2btrue false");
  EXPECT_EQ(detail::Sprintf("[client] %s", std::string("EOF")), "[client] EOF");
  EXPECT_EQ(detail::Sprintf("%d%% of %q", 5, "a\"b"), "5% of \"a\\\"b\"");
  EXPECT_EQ(detail::Sprintf("%+v and %s", int64_t{-1}), "-1 and %!s(MISSING)");
}

}  // namespace
}  // namespace tarnwell::logging
