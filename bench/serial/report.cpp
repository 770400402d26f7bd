/*
 * Turns the measured rows into Markdown tables and a JSON record, and describes the host they ran
 * on. A figure that is missing or failed travels as NAN from the Row accessors, and the formatting
 * helpers turn it into a dash, "fail" or null at the last moment. The row named "raw" is the
 * baseline for ratios and targets; without it the ratios come out as dashes or null. Table and
 * Json both call Judge with the whole set of rows, because some verdicts also compare against
 * peers. Nothing is kept between calls, and the caller writes the returned strings out.
 */
#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace bench {

// --- Report -------------------------------------------------------------------------------

static std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t\n");
  // Text made only of blanks has no first character to keep, so it must return before the length
  // is computed from b.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// main calls this before and after the runs, so that the load at both ends can be recorded. A
// source that cannot be read leaves its field empty.
Machine Describe() {
  Machine m;
  std::time_t now = std::time(nullptr);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
  m.date = buf;
  utsname u;
  if (uname(&u) == 0)
    m.uname = std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
  std::ifstream ci("/proc/cpuinfo");
  std::string line;
  while (std::getline(ci, line))
    if (line.rfind("model name", 0) == 0) {
      // The file repeats this line for each processor; the first is enough. "model name : X" gives
      // "X".
      m.cpu = Trim(line.substr(line.find(':') + 1));
      break;
    }
  m.cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::ifstream la("/proc/loadavg");
  std::getline(la, m.load);
  return m;
}

static std::string JsonStr(const std::string& s) {
  std::string o = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') o += '\\', o += char(ch);
    else if (ch < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", ch);
      o += b;
    } else o += char(ch);
  }
  return o + "\"";
}

// JSON has no NaN or infinity, so both become null, which also covers a ratio divided by zero. Six
// significant digits are kept: 1234567 is written as 1.23457e+06.
static std::string JsonNum(double v) {
  if (std::isnan(v) || std::isinf(v)) return "null";
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

// Takes a copy because it sorts. An even count averages the middle two, so {4, 1, 3, 2} gives 2.5;
// an empty list gives NAN.
double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The format must hold exactly one conversion for a double, with optional text around it, as in
// "p50 %.1f us". The result is cut at 63 characters.
std::string Fmt(double v, const char* f) {
  if (std::isnan(v)) return "-";
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// Separates two reasons for a missing figure: "fail" when the scenario ran without giving one, "-"
// when it was not run.
static std::string Cell(double v, const char* f, bool ran) {
  return ran && std::isnan(v) ? "fail" : Fmt(v, f);
}

static std::string Ratio(double v, double raw) {
  if (std::isnan(v) || std::isnan(raw) || raw == 0) return "-";
  return Fmt(v / raw, "%.2f");
}

// The targets of our rows. smNone (ours-none): RX >= 0.95 x raw and >= every
// peer; latency median <= 1.1 x raw and <= every peer; instructions per MiB
// <= 3 x raw. smThreadSync (ours-sync): RX >= 0.85 x raw; latency median
// <= 1.5 x raw. Both: idle under 1 ms CPU per 10 s with no wake-up at all
// in the window.
struct Target {
  double rx, lat, ir;  // factors of raw; NAN: none
  bool peers;          // also at least as good as every peer
};

// Any variant other than "none" gets the looser limits, so call this for our own contenders only,
// as Judge does. The NAN factor switches the instruction target off.
static Target TargetOf(const Contender& c) {
  if (c.variant == "none") return {0.95, 1.1, 3.0, true};
  return {0.85, 1.5, NAN, false};
}

// Verdicts start as "-" and stay so for contenders that are not ours. Otherwise "n/a" means the
// scenario ran but its own figure or the baseline is missing, and PASS or MISS is a real
// comparison.
Verdicts Judge(const Row& r, const std::vector<Row>& rows) {
  Verdicts v;
  if (!r.c->ours) return v;
  const Target target = TargetOf(*r.c);
  const Row* raw = nullptr;
  for (auto& x : rows)
    if (x.c->name == "raw") raw = &x;
  // One rule serves all three measures. The accessor pointer fetches the same figure from each
  // peer, and higherBetter turns the comparisons round for latency and instructions.
  auto judge = [&](double mine, double rawv, double factor, bool higherBetter,
                   double (Row::*get)() const, bool ran, bool peers) -> std::string {
    if (!ran || std::isnan(factor)) return "-";
    if (std::isnan(mine) || !raw || std::isnan(rawv)) return "n/a";
    // With raw at 200 MB/s and factor 0.95, RX needs at least 190; with raw at 10 µs and factor
    // 1.1, latency may be at most 11.
    bool pass = higherBetter ? mine >= factor * rawv : mine <= factor * rawv;
    for (auto& x : rows) {
      if (!peers || !x.c->peer) continue;
      double pv = (x.*get)();
      // A peer without a figure is passed over, so its failure cannot turn our verdict into a
      // miss. One with a figure can: 192 MB/s clears a limit of 190 but misses against a peer at
      // 195.
      if (std::isnan(pv)) continue;
      pass = pass && (higherBetter ? mine >= pv : mine <= pv);
    }
    return pass ? "PASS" : "MISS";
  };
  v.rx =
      judge(r.Rx(), raw ? raw->Rx() : NAN, target.rx, true, &Row::Rx, !r.rx.empty(), target.peers);
  v.lat = judge(r.LatP50(), raw ? raw->LatP50() : NAN, target.lat, false, &Row::LatP50,
                r.lat.has_value(), target.peers);
  // Peers are left out here whatever the target says; instructions are held against raw alone.
  v.ir = judge(r.Ir(), raw ? raw->Ir() : NAN, target.ir, false, &Row::Ir, r.ir.has_value(), false);
  if (r.idle) {
    double cpu = r.IdleCpu10();
    if (std::isnan(cpu)) v.idle = "n/a";
    else {
      double perTen = double(r.idle->wakeups) * 10.0 / r.idle->seconds;
      // The wake-up limit is exactly zero, however long the window: one wake-up in 20 s gives 0.5
      // per ten seconds and a MISS.
      v.idle = cpu < 1.0 && perTen == 0 ? "PASS" : "MISS";
    }
  }
  return v;
}

// The cells streamed for each row must keep the order of the header and of the alignment line
// below it; a new column has to be added in all three places.
std::string Table(const std::vector<Row>& rows, const Options& o) {
  const Row* raw = nullptr;
  for (auto& x : rows)
    if (x.c->name == "raw") raw = &x;
  // Reads a figure from the baseline row, or NAN when raw was not among the contenders, which
  // Ratio prints as a dash.
  auto rv = [&](double (Row::*get)() const) { return raw ? (raw->*get)() : NAN; };
  std::ostringstream t;
  t << "| contender | RX MB/s | ×raw | TX MB/s | ×raw | latency p50 µs | ×raw | p99 µs | "
       "echo RTT p50 µs | ×raw | p99 µs | idle CPU ms/10 s | wake-ups/10 s (perf) | "
       "instr/MiB RX | ×raw | RX target | latency target | instr target | idle target |\n";
  t << "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|:-:|:-:|:-:|:-:|\n";
  for (auto& r : rows) {
    Verdicts v = Judge(r, rows);
    std::string wake = "-";
    if (r.idle) {
      if (!r.idle->ok) wake = "fail";
      else {
        // Scaled to ten seconds so that windows of different length compare: 3 wake-ups in 5 s
        // show as 6.
        wake = Fmt(double(r.idle->wakeups) * 10.0 / r.idle->seconds, "%.0f");
        // A negative count means perf gave none, and the brackets are then left out.
        if (r.idle->perfSwitches >= 0)
          wake += " (" + Fmt(double(r.idle->perfSwitches) * 10.0 / r.idle->seconds, "%.0f") + ")";
      }
    }
    t << "| " << r.c->name << " | " << Cell(r.Rx(), "%.1f", !r.rx.empty()) << " | "
      << Ratio(r.Rx(), rv(&Row::Rx)) << " | " << Cell(r.Tx(), "%.1f", !r.tx.empty()) << " | "
      << Ratio(r.Tx(), rv(&Row::Tx)) << " | " << Cell(r.LatP50(), "%.1f", r.lat.has_value())
      << " | " << Ratio(r.LatP50(), rv(&Row::LatP50)) << " | "
      << Cell(r.LatP99(), "%.1f", r.lat.has_value()) << " | "
      << Cell(r.EchoP50(), "%.1f", r.echo.has_value()) << " | "
      << Ratio(r.EchoP50(), rv(&Row::EchoP50)) << " | "
      << Cell(r.EchoP99(), "%.1f", r.echo.has_value()) << " | "
      << Cell(r.IdleCpu10(), "%.3f", r.idle.has_value()) << " | " << wake << " | "
      << Cell(r.Ir(), "%.0f", r.ir.has_value()) << " | " << Ratio(r.Ir(), rv(&Row::Ir)) << " | "
      << v.rx << " | " << v.lat << " | " << v.ir << " | " << v.idle << " |\n";
  }
  // Holds only the sizes of the scenarios that were asked for, so the closing line does not
  // describe work that was not requested.
  std::vector<std::string> sizes;
  if (Has(o.scenarios, "rx") || Has(o.scenarios, "tx"))
    sizes.push_back("RX " + Fmt(o.rxMiB, "%g") + " MiB, TX " + Fmt(o.txMiB, "%g") +
                    " MiB in 4 KiB writes, median of " + std::to_string(o.repeat) + " run(s)" +
                    (o.warmup ? " after " + std::to_string(o.warmup) + " warm-up round(s)" : ""));
  if (Has(o.scenarios, "lat") || Has(o.scenarios, "echo"))
    sizes.push_back("latency and echo " + std::to_string(o.samples) + " samples each, " +
                    std::to_string(o.gapUs) + " µs apart");
  if (Has(o.scenarios, "idle")) sizes.push_back("idle window " + Fmt(o.idleS, "%g") + " s");
  if (Has(o.scenarios, "callgrind"))
    sizes.push_back("instructions = (Ir(" + Fmt(o.cgMiB, "%g") + " MiB) − Ir(" +
                    Fmt(o.cgBaseMiB, "%g") + " MiB)) / difference, under callgrind");
  t << "\n×raw: the figure divided by the raw descriptor's (for MB/s higher is better; for µs and "
       "instructions lower is better). Targets, for our rows only: ours-none (smNone) RX ≥ 0.95 × "
       "raw and ≥ every peer, latency median ≤ 1.1 × raw and ≤ every peer, instructions per MiB "
       "≤ 3 × raw; ours-sync (smThreadSync) RX ≥ 0.85 × raw, latency median ≤ 1.5 × raw; both "
       "idle under 1 ms CPU per 10 s with no "
       "wake-up in the window. Wake-ups are the contender's voluntary context switches (all "
       "threads, /proc), with perf's count in brackets.\n";
  t << "\nSizes: ";
  for (std::size_t i = 0; i < sizes.size(); ++i) t << (i ? "; " : "") << sizes[i];
  t << ".\n";
  bool anyFail = false;
  for (auto& r : rows) {
    // An empty string means nothing to report. For rx and tx only the first failed run's message
    // appears; the JSON has them all. The idle message is listed whatever its ok flag says.
    std::vector<std::pair<const char*, std::string>> errs = {
        {"rx", Row::Errors(r.rx)},
        {"tx", Row::Errors(r.tx)},
        {"lat", r.lat && !r.lat->ok ? r.lat->error : ""},
        {"echo", r.echo && !r.echo->ok ? r.echo->error : ""},
        {"idle", r.idle ? r.idle->error : ""},
        {"callgrind", r.ir && !r.ir->ok ? r.ir->error : ""}};
    for (auto& [what, e] : errs) {
      if (e.empty()) continue;
      // The heading waits for the first message, so a run without problems has no such section.
      if (!anyFail) t << "\nProblems:\n";
      anyFail = true;
      t << "- " << r.c->name << " " << what << ": " << e << "\n";
    }
  }
  return t.str();
}

// Returns an empty string when there is nothing to show, which main uses to leave out the heading
// too. Callgrind results alone are enough, since the last column comes from them.
std::string DeliveryTable(const std::vector<Row>& rows) {
  bool any = false;
  for (auto& r : rows) any = any || r.perDelivery.has_value() || r.ir.has_value();
  if (!any) return "";
  std::ostringstream t;
  t << "| contender | context switches per delivery | futex calls per delivery | "
       "instructions per delivery |\n|---|--:|--:|--:|\n";
  for (auto& r : rows) {
    std::string sw = "-", fx = "-", ir = "-";
    if (r.perDelivery) {
      if (!r.perDelivery->ok) sw = fx = "fail";
      else {
        sw = Fmt(r.perDelivery->switches, "%.2f");
        fx = Fmt(r.perDelivery->futex, "%.2f");
      }
    }
    // The test on reads keeps the divisor above zero; otherwise the cell stays a dash. For
    // example, 9000000 and 3000000 instructions over 1500 and 500 reads give 6000000 / 1000 = 6000
    // per delivery.
    if (r.ir && r.ir->ok && r.ir->readsBig > r.ir->readsBase)
      ir = Fmt((r.ir->irBig - r.ir->irBase) / double(r.ir->readsBig - r.ir->readsBase), "%.0f");
    t << "| " << r.c->name << " | " << sw << " | " << fx << " | " << ir << " |\n";
  }
  t << "\nA delivery is one read of the contender (for ours one OnRxChar with its ReadText). Each "
       "figure is the difference between an rx run of the callgrind sizes divided by the "
       "difference in reads; switches from perf stat (all of the contender's threads), futex "
       "calls from strace -f -c, instructions from callgrind.\n";
  return t.str();
}

// Builds the text by hand, so each free string must go through JsonStr and each floating-point
// figure through JsonNum to stay valid JSON. The first machine is the one described at the start;
// the second supplies only its load average.
std::string Json(const std::vector<Row>& rows, const Options& o, const Machine& m,
                 const Machine& end, const std::vector<std::string>& skipped) {
  std::ostringstream j;
  j << "{\n  \"date\": " << JsonStr(m.date) << ",\n  \"command\": " << JsonStr(o.command)
    << ",\n  \"machine\": {\"uname\": " << JsonStr(m.uname) << ", \"cpu\": " << JsonStr(m.cpu)
    << ", \"cores\": " << m.cores << ", \"loadavg_start\": " << JsonStr(m.load)
    << ", \"loadavg_end\": " << JsonStr(end.load) << "},\n";
  j << "  \"settings\": {\"rx_bytes\": " << MiBToBytes(o.rxMiB)
    << ", \"tx_bytes\": " << MiBToBytes(o.txMiB) << ", \"tx_chunk\": " << kTxChunk
    << ", \"repeat\": " << o.repeat << ", \"warmup_rounds\": " << o.warmup
    << ", \"samples\": " << o.samples << ", \"gap_us\": " << o.gapUs
    << ", \"idle_s\": " << JsonNum(o.idleS) << ", \"settle_ms\": " << o.settleMs
    << ", \"callgrind_bytes\": [" << MiBToBytes(o.cgMiB) << ", " << MiBToBytes(o.cgBaseMiB)
    << "]},\n";
  j << "  \"skipped\": [";
  for (std::size_t i = 0; i < skipped.size(); ++i) j << (i ? ", " : "") << JsonStr(skipped[i]);
  j << "],\n  \"contenders\": {\n";
  // Lists every run, failed ones included, so the median can be checked against its parts. One
  // failed run makes the median null, because Row::Med then returns NAN.
  auto runs = [&](const std::vector<Throughput>& v, double med) {
    std::ostringstream s;
    s << "{\"median_mb_s\": " << JsonNum(med) << ", \"runs\": [";
    // A failed run has a null speed but keeps its error text; the reads key is left out when the
    // count is zero.
    for (std::size_t i = 0; i < v.size(); ++i)
      s << (i ? ", " : "") << "{\"ok\": " << (v[i].ok ? "true" : "false")
        << ", \"mb_s\": " << (v[i].ok ? JsonNum(v[i].mbps) : "null")
        << ", \"seconds\": " << JsonNum(v[i].seconds)
        << (v[i].reads ? ", \"reads\": " + std::to_string(v[i].reads) : std::string())
        << ", \"error\": " << JsonStr(v[i].error) << "}";
    s << "]}";
    return s.str();
  };
  // Null means the scenario was not run, while an object with ok false means it ran and failed.
  // Taking the last and first samples as maximum and minimum requires us to be sorted in ascending
  // order.
  auto latj = [&](const std::optional<Latency>& l) {
    if (!l) return std::string("null");
    std::ostringstream s;
    s << "{\"ok\": " << (l->ok ? "true" : "false") << ", \"error\": " << JsonStr(l->error)
      << ", \"samples\": " << l->us.size() << ", \"median_us\": " << JsonNum(l->Pct(50))
      << ", \"p90_us\": " << JsonNum(l->Pct(90)) << ", \"p99_us\": " << JsonNum(l->Pct(99))
      << ", \"max_us\": " << JsonNum(l->us.empty() ? NAN : l->us.back())
      << ", \"min_us\": " << JsonNum(l->us.empty() ? NAN : l->us.front())
      << ", \"mean_us\": " << JsonNum(l->Mean()) << "}";
    return s.str();
  };
  const Row* raw = nullptr;
  for (auto& x : rows)
    if (x.c->name == "raw") raw = &x;
  // No check for a missing or zero baseline figure is needed: the division then gives NaN or
  // infinity, and JsonNum writes null.
  auto ratio = [&](double v, double (Row::*get)() const) {
    return raw ? JsonNum(v / (raw->*get)()) : std::string("null");
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    Verdicts v = Judge(r, rows);
    j << "    " << JsonStr(r.c->name) << ": {\n";
    j << "      \"rx\": " << (r.rx.empty() ? "null" : runs(r.rx, r.Rx())) << ",\n";
    // When rx was not run, Rx() is the median of an empty list, NAN, so this key is still written,
    // as null.
    j << "      \"rx_ratio_to_raw\": " << ratio(r.Rx(), &Row::Rx) << ",\n";
    j << "      \"tx\": " << (r.tx.empty() ? "null" : runs(r.tx, r.Tx())) << ",\n";
    j << "      \"tx_ratio_to_raw\": " << ratio(r.Tx(), &Row::Tx) << ",\n";
    j << "      \"latency\": " << latj(r.lat) << ",\n";
    j << "      \"latency_median_ratio_to_raw\": " << ratio(r.LatP50(), &Row::LatP50) << ",\n";
    j << "      \"echo\": " << latj(r.echo) << ",\n";
    j << "      \"echo_median_ratio_to_raw\": " << ratio(r.EchoP50(), &Row::EchoP50) << ",\n";
    // An unmeasured section is written as null rather than dropped, so every contender has the
    // same keys.
    if (r.idle) {
      const Idle& d = *r.idle;
      j << "      \"idle\": {\"ok\": " << (d.ok ? "true" : "false")
        << ", \"error\": " << JsonStr(d.error) << ", \"seconds\": " << JsonNum(d.seconds)
        << ", \"cpu_ms\": " << JsonNum(d.cpuMs)
        << ", \"cpu_ms_per_10s\": " << JsonNum(r.IdleCpu10())
        << ", \"voluntary_switches\": " << d.wakeups
        << ", \"involuntary_switches\": " << d.involuntary << ", \"threads\": " << d.threads
        << ", \"perf_context_switches\": "
        << (d.perfSwitches >= 0 ? std::to_string(d.perfSwitches) : "null")
        << ", \"perf_task_clock_ms\": " << JsonNum(d.perfTaskMs) << "},\n";
    } else {
      j << "      \"idle\": null,\n";
    }
    if (r.ir) {
      j << "      \"callgrind\": {\"ok\": " << (r.ir->ok ? "true" : "false")
        << ", \"error\": " << JsonStr(r.ir->error) << ", \"ir_big\": " << JsonNum(r.ir->irBig)
        << ", \"ir_base\": " << JsonNum(r.ir->irBase) << ", \"reads_big\": " << r.ir->readsBig
        << ", \"reads_base\": " << r.ir->readsBase
        << ", \"instructions_per_mib\": " << JsonNum(r.Ir())
        << ", \"ratio_to_raw\": " << ratio(r.Ir(), &Row::Ir) << "},\n";
    } else {
      j << "      \"callgrind\": null,\n";
    }
    if (r.perDelivery) {
      j << "      \"per_delivery\": {\"ok\": " << (r.perDelivery->ok ? "true" : "false")
        << ", \"error\": " << JsonStr(r.perDelivery->error)
        << ", \"context_switches\": " << JsonNum(r.perDelivery->switches)
        << ", \"futex_calls\": " << JsonNum(r.perDelivery->futex) << "},\n";
    } else {
      j << "      \"per_delivery\": null,\n";
    }
    // This is the last key of the contender, so it ends without a comma. A new key belongs above
    // it.
    j << "      \"targets\": {\"rx\": " << JsonStr(v.rx) << ", \"latency\": " << JsonStr(v.lat)
      << ", \"instructions\": " << JsonStr(v.ir) << ", \"idle\": " << JsonStr(v.idle) << "}\n";
    // The comma depends on the position, since JSON allows none after the last contender.
    j << "    }" << (i + 1 < rows.size() ? "," : "") << "\n";
  }
  j << "  }\n}\n";
  return j.str();
}

}  // namespace bench
