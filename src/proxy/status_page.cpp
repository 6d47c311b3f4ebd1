/*
 * Renders the proxy's counters as one HTML page that reloads itself every five seconds. StatusPage
 * keeps an earlier snapshot as a base and passes it with the current one to RenderStatusPage,
 * which takes rates, shares and latencies from the difference and totals from the current snapshot
 * alone. Without a base, the figures cover the whole time since the start. The subtractions are
 * unsigned, so the base must be the older snapshot of the same, only growing, counters. The markup
 * goes through Page, which appends to a single string and escapes what is passed as text.
 */
#include "proxy/status_page.h"

#include <cstdio>

#include "web/http/url.h"

namespace tarnwell::proxy {
namespace {

constexpr std::string_view kStatusClasses[] = {"1xx", "2xx", "3xx", "4xx", "5xx"};

// Subtracting bucket by bucket leaves the histogram of just the observations made between the two
// snapshots. With no earlier one, the whole histogram is returned.
HistogramTotals Since(const HistogramTotals& now, const HistogramTotals* before) {
  HistogramTotals d = now;
  if (before == nullptr) return d;
  for (std::size_t i = 0; i < d.buckets.size(); ++i) d.buckets[i] -= before->buckets[i];
  d.sumNanos -= before->sumNanos;
  return d;
}

// Each observation is counted in one bucket only, not also in those above it, so the plain sum is
// the number of observations.
uint64_t Count(const HistogramTotals& h) {
  uint64_t n = 0;
  for (uint64_t b : h.buckets) n += b;
  return n;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// "0.42 ms", "12.5 ms", "1.20 s"; "-" without observations.
std::string Duration(std::optional<double> seconds) {
  // The unit and the decimals follow from the size: 0.00042 s gives "0.42 ms", 0.0125 s gives
  // "12.5 ms", and from one second on the figure is in seconds.
  if (!seconds) return "-";
  if (*seconds < 0.01) return Fixed(*seconds * 1e3, 2) + " ms";
  if (*seconds < 1) return Fixed(*seconds * 1e3, 1) + " ms";
  return Fixed(*seconds, 2) + " s";
}

std::string Uptime(std::chrono::seconds s) {
  // A unit appears once the whole time reaches it, so zeros in the middle are kept: 86405 seconds
  // gives "1d 0h 0m 5s", while 59 gives "59s".
  const long long t = s.count();
  std::string out;
  if (t >= 86400) out += std::to_string(t / 86400) + "d ";
  if (t >= 3600) out += std::to_string(t / 3600 % 24) + "h ";
  if (t >= 60) out += std::to_string(t / 60 % 60) + "m ";
  out += std::to_string(t % 60) + "s";
  return out;
}

// Writes into a string owned by the caller, which must outlive it. Text escapes and Raw does not,
// so values belong in Text and only markup in Raw. Section opens a table that the caller must
// close with EndSection after its rows.
class Page {
 public:
  explicit Page(std::string& out) : out_(out) {}
  void Text(std::string_view s) { out_.append(web::HTMLEscape(s)); }
  void Raw(std::string_view s) { out_.append(s); }
  void Section(std::string_view title, std::string_view head) {
    Raw("<h2>");
    Text(title);
    Raw("</h2>\n<table>\n<tr>");
    // The head is written unescaped because callers pass ready-made th cells.
    Raw(head);
    Raw("</tr>\n");
  }
  // A row of cells; the first is the row's name, the others take ids "<id>-<column>" when an id
  // is given, so that a test (or a scraper of the page) finds each figure.
  void Row(std::string_view id, std::initializer_list<std::string> cells) {
    Raw("<tr>");
    std::size_t column = 0;
    for (const std::string& c : cells) {
      // The name cell gets no id, so the figures count from 1: the row "tunnels" has its number
      // under the id "tunnels-1". Adding or moving a column changes these ids.
      if (column == 0) {
        Raw("<th>");
        Text(c);
        Raw("</th>");
      } else {
        Raw("<td");
        if (!id.empty()) {
          Raw(" id=\"");
          Text(id);
          Raw("-");
          Raw(std::to_string(column));
          Raw("\"");
        }
        Raw(">");
        Text(c);
        Raw("</td>");
      }
      ++column;
    }
    Raw("</tr>\n");
  }
  void EndSection() { Raw("</table>\n"); }

 private:
  std::string& out_;
};

}  // namespace

// Finds the bucket in which the rank q * total falls and interpolates inside it, as if its
// observations were spread evenly. With counts 2, 6, 2 and q = 0.5 the rank is 5; the second
// bucket holds it, and (5 - 2) / 6 puts the result halfway between that bucket's bounds.
std::optional<double> Quantile(const HistogramTotals& h, double q) {
  const uint64_t total = Count(h);
  if (total == 0) return std::nullopt;
  const double rank = q * static_cast<double>(total);
  uint64_t below = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    const uint64_t in = h.buckets[i];
    // Empty buckets are passed over, which also keeps the division by `in` below from being one by
    // zero.
    if (in > 0 && static_cast<double>(below + in) >= rank) {
      // The last bucket has no upper bound to interpolate towards, and indexing the bounds with i
      // would run past their end. The largest bound is given, so the real value may be higher.
      if (i == metrics::kDurationBounds.size()) return metrics::kDurationBounds.back();
      const double lower = i == 0 ? 0 : metrics::kDurationBounds[i - 1];
      const double upper = metrics::kDurationBounds[i];
      return lower +
             (upper - lower) * (rank - static_cast<double>(below)) / static_cast<double>(in);
    }
    below += in;
  }
  // Reached only when the rank comes out above the total, as with a q greater than 1.
  return metrics::kDurationBounds.back();
}

std::string RenderStatusPage(const StatusSnapshot& now, const StatusSnapshot* before) {
  const Totals& t = now.totals;
  const Totals* b = before != nullptr ? &before->totals : nullptr;
  // The seconds that the rates are divided by. Without a base this is the uptime, taken as at
  // least 1 so that a page drawn in the first second does not divide by zero.
  const double window =
      before != nullptr
          ? std::chrono::duration<double>(now.at - before->at).count()
          : static_cast<double>(std::max<std::chrono::seconds::rep>(now.uptime.count(), 1));
  auto rate = [&](uint64_t n, uint64_t was) {
    // From 100 to 150 over 10 seconds gives "5.00". Two snapshots with the same time give "0.00"
    // instead of a division by zero.
    return Fixed(window > 0 ? static_cast<double>(n - was) / window : 0, 2);
  };

  std::string out;
  out.reserve(8192);
  Page p(out);
  p.Raw(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"5\">"
      "<title>tarnwell-proxy status</title><style>"
      "body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222}"
      "h1{font-size:1.4em;margin:0}h2{font-size:1.1em;margin:1.2em 0 .3em}"
      "table{border-collapse:collapse}th,td{padding:.15em .8em;text-align:right}"
      "th:first-child{text-align:left;font-weight:normal}tr:first-child th{font-weight:bold}"
      "tr:nth-child(even){background:#f3f3f3}"
      ".state{display:inline-block;padding:.1em .6em;border-radius:.3em;color:#fff}"
      ".ok{background:#2e7d32}.bad{background:#c62828}"
      "</style></head><body>\n<h1>tarnwell-proxy</h1>\n<p><span id=\"health\" class=\"state ");
  // Picks one of the two style classes above, so any health other than exactly "ok" shows red,
  // with its own text escaped inside.
  p.Raw(now.health == "ok" ? "ok" : "bad");
  p.Raw("\">");
  p.Text(now.health);
  p.Raw("</span> version <span id=\"version\">");
  p.Text(now.version);
  p.Raw("</span>, up <span id=\"uptime\">");
  p.Text(Uptime(now.uptime));
  p.Raw("</span>; rates over the last ");
  p.Text(Fixed(window, 1));
  p.Raw(before != nullptr ? " s" : " s (since the start)");
  p.Raw("</p>\n");

  p.Section("Requests", "<th>decision</th><th>per second</th><th>total</th>");
  uint64_t all = 0, allWas = 0;
  // The names are matched to the counters by index, so kOutcomeNames must follow the order of the
  // requests array.
  for (std::size_t i = 0; i < t.requests.size(); ++i) {
    const uint64_t was = b != nullptr ? b->requests[i] : 0;
    all += t.requests[i];
    allWas += was;
    p.Row("requests-" + std::string(kOutcomeNames[i]),
          {std::string(kOutcomeNames[i]), rate(t.requests[i], was), std::to_string(t.requests[i])});
  }
  p.Row("requests-all", {"all", rate(all, allWas), std::to_string(all)});
  p.EndSection();

  p.Section("Responses and errors", "<th></th><th>per second</th><th>share</th><th>total</th>");
  uint64_t responses = 0, responsesWas = 0;
  for (std::size_t i = 0; i < t.responses.size(); ++i) {
    responses += t.responses[i];
    responsesWas += b != nullptr ? b->responses[i] : 0;
  }
  // The denominator of the shares counts every class, also the first, which gets no row below; the
  // shares shown can therefore add up to less than 100 %.
  const uint64_t inWindow = responses - responsesWas;
  for (std::size_t i = 1; i < t.responses.size(); ++i) {
    const uint64_t was = b != nullptr ? b->responses[i] : 0;
    // The share is of the window and not of the totals beside it: 3 of 40 responses since the base
    // give "7.5 %". With no responses in the window there is nothing to divide by, and a dash
    // stands in.
    const std::string share = inWindow > 0
                                  ? Fixed(100.0 * static_cast<double>(t.responses[i] - was) /
                                              static_cast<double>(inWindow),
                                          1) +
                                        " %"
                                  : "-";
    p.Row("responses-" + std::string(kStatusClasses[i]),
          {std::string(kStatusClasses[i]), rate(t.responses[i], was), share,
           std::to_string(t.responses[i])});
  }
  // The empty cell here and in the rows below fills the share column, so that the total stays in
  // column 3 for every row of this table.
  for (std::size_t i = 0; i < t.backendErrors.size(); ++i) {
    const uint64_t was = b != nullptr ? b->backendErrors[i] : 0;
    p.Row("backend-errors-" + std::string(kBackendErrorStatusNames[i]),
          {"backend failed, " + std::string(kBackendErrorStatusNames[i]),
           rate(t.backendErrors[i], was), "", std::to_string(t.backendErrors[i])});
  }
  uint64_t refused = 0, refusedWas = 0;
  for (std::size_t i = 0; i < t.refused.size(); ++i) {
    refused += t.refused[i];
    refusedWas += b != nullptr ? b->refused[i] : 0;
  }
  p.Row("refused",
        {"refused by the server", rate(refused, refusedWas), "", std::to_string(refused)});
  p.Row("agent-errors", {"agent errors", rate(t.agentErrors, b != nullptr ? b->agentErrors : 0), "",
                         std::to_string(t.agentErrors)});
  p.EndSection();

  p.Section("Latency", "<th></th><th>p50</th><th>p90</th><th>p99</th><th>count</th>");
  auto latency = [&](std::string_view id, std::string_view name, const HistogramTotals& h,
                     const HistogramTotals* was) {
    // The quantiles and the count both come from the difference, so the count column covers the
    // window only, unlike the totals in the tables above.
    const HistogramTotals d = Since(h, was);
    p.Row(id, {std::string(name), Duration(Quantile(d, 0.5)), Duration(Quantile(d, 0.9)),
               Duration(Quantile(d, 0.99)), std::to_string(Count(d))});
  };
  // The order of agentExchange matters here: index 0 holds the GET exchanges and index 1 the LOG
  // ones.
  latency("latency-request", "requests", t.requestDuration, b ? &b->requestDuration : nullptr);
  latency("latency-agent", "agent questions (GET)", t.agentExchange[0],
          b ? &b->agentExchange[0] : nullptr);
  latency("latency-agent-log", "agent reports (LOG)", t.agentExchange[1],
          b ? &b->agentExchange[1] : nullptr);
  latency("latency-backend", "backend heads", t.backendHead[0], b ? &b->backendHead[0] : nullptr);
  p.EndSection();

  // These are levels at this moment and not growing counters, so the base plays no part in them.
  p.Section("Connections", "<th></th><th>now</th>");
  p.Row("client-connections", {"client connections", std::to_string(t.clientConnections)});
  p.Row("in-flight", {"requests in flight", std::to_string(t.inFlight)});
  p.Row("tunnels", {"websocket tunnels", std::to_string(t.websocketTunnels)});
  p.Row("agent-idle", {"agent connections idle", std::to_string(t.agentIdle)});
  p.Row("agent-in-use", {"agent connections in use", std::to_string(t.agentInUse)});
  p.Row("agent-pipelined", {"agent connections pipelined", std::to_string(t.agentPipelined)});
  p.Row("agent-state", {"agent", t.agentUp ? "answering" : "failing"});
  p.EndSection();
  p.Raw("</body></html>\n");
  return out;
}

std::string StatusPage::Render(const StatusSnapshot& now) {
  // Rendered before the base is touched; the other way round, a page that renews the base would
  // compare the snapshot with itself and show no traffic.
  std::string page = RenderStatusPage(now, base_ ? &*base_ : nullptr);
  // The first call sets the base, and a base at least kWindow old gives way to the current
  // snapshot, from which the next page then measures. All viewers share this one base, and nothing
  // here locks it, so calls must not overlap.
  if (!base_ || now.at - base_->at >= kWindow) base_ = now;
  return page;
}

}  // namespace tarnwell::proxy
