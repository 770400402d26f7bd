// serial_bench: measures each contender (ours and its peers) on
// pseudo-terminal pairs and prints one table, plus a JSON file.
//
// How it works
//   For every run the harness makes a fresh pty pair (openpty, raw mode on
//   both sides), keeps the master and its own slave descriptor, and starts
//   the contender as a child process with the slave's path; the protocol on
//   the child's stdin/stdout is described in bench_common.h. The harness
//   drives the master and takes every time itself, except the latency time
//   stamp, which the contender's handler takes (CLOCK_MONOTONIC is shared by
//   all processes) and reports.
//
//   Scenarios:
//     rx    N bytes of the pattern into the port; MB/s from the first write
//           until the contender reports it has checked the last byte.
//     tx    N bytes written by the contender in 4 KiB chunks; MB/s from the
//           go signal until the harness has read and checked the last byte.
//     lat   one byte at a time; from the harness's write until the
//           contender's handler runs. Median and 99th percentile.
//     echo  one byte at a time, echoed; from the write on the master until
//           the harness has read the byte back.
//     idle  every contender opens its port and waits; over the window the
//           harness sums, over all of the contender's threads, the CPU time
//           (/proc/PID/task/*/schedstat, nanoseconds) and the voluntary
//           context switches (wake-ups); perf stat counts the same where it
//           works. All contenders idle at once: an idle process costs
//           nothing to the others.
//     delivery  the context switches (perf stat) and futex calls (strace)
//           per read of an rx run, from runs of A and B MiB as below.
//     callgrind  an rx run of A and of B MiB under valgrind --tool=callgrind;
//           instructions per MiB = (Ir(A) - Ir(B)) / (A - B), which leaves
//           out start-up and shutdown.
//   Throughput runs are repeated (--repeat) with the contenders interleaved,
//   and the median is reported; every run is in the JSON. A warm-up round
//   (--warmup, 8 MiB each way per contender, not counted) goes first, so no
//   contender pays alone for caches and page faults of the first run.
//
//   A run that misbehaves (a wrong byte, a crash, a watchdog timeout) gives
//   no figure and the reason is kept; the table shows "fail".//
// Files: harness.h/.cpp (options, contenders, scenarios), pty_process.h (the
// pty pair and the contender process), report.h/.cpp (table, targets, JSON).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "report.h"

using namespace bench;

namespace {

[[noreturn]] void Usage(int code = 2) {
  std::fprintf(code ? stderr : stdout,
               "usage: serial_bench [options]\n"
               "  --quick                tiny sizes (smoke run, seconds)\n"
               "  --contenders a,b,...   ours-sync,ours-none,raw,libserialport,asio,pyserial\n"
               "  --scenarios a,b,...    rx,tx,lat,echo,idle,callgrind,delivery\n"
               "  --rx-mib N (64)  --tx-mib N (64)  --repeat N (5)  --warmup N (1)\n"
               "  --samples N (10000)  --gap-us N (200)\n"
               "  --idle-s N (10)  --settle-ms N (500)  --no-perf\n"
               "  --callgrind-mib N (4)  --callgrind-base-mib N (1)\n"
               "  --bindir DIR  --script FILE  --json FILE  --markdown FILE\n"
               "  --record-command TEXT  the command to write into the results\n"
               "  --keep-callgrind DIR   keep the callgrind files there (for callgrind_annotate)\n"
               "  --strict               exit 1 when a run failed or a contender is missing\n"
               "                         (figures are never judged)\n");
  std::exit(code);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::string self = argv[0];
  o.bindir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  for (int i = 0; i < argc; ++i) o.command += (i ? " " : "") + std::string(argv[i]);
  // --quick first, so explicit sizes given with it still win.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quick") {
      o.rxMiB = o.txMiB = 1;
      o.samples = 200;
      o.idleS = 1;
      o.settleMs = 200;
      o.cgMiB = 0.5;
      o.cgBaseMiB = 0.25;
      o.repeat = 1;
      o.warmup = 0;
    }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--quick") continue;
    else if (a == "--help" || a == "-h") Usage(0);
    else if (a == "--record-command") o.command = next();
    else if (a == "--strict") o.strict = true;
    else if (a == "--keep-callgrind") o.keepCallgrind = next();
    else if (a == "--contenders") o.contenders = Split(next(), ',');
    else if (a == "--scenarios") o.scenarios = Split(next(), ',');
    else if (a == "--rx-mib") o.rxMiB = std::stod(next());
    else if (a == "--tx-mib") o.txMiB = std::stod(next());
    else if (a == "--repeat") o.repeat = std::max(1, std::stoi(next()));
    else if (a == "--warmup") o.warmup = std::max(0, std::stoi(next()));
    else if (a == "--samples") o.samples = std::stoull(next());
    else if (a == "--gap-us") o.gapUs = std::stoi(next());
    else if (a == "--idle-s") o.idleS = std::stod(next());
    else if (a == "--settle-ms") o.settleMs = std::stoi(next());
    else if (a == "--callgrind-mib") o.cgMiB = std::stod(next());
    else if (a == "--callgrind-base-mib") o.cgBaseMiB = std::stod(next());
    else if (a == "--no-perf") o.perf = false;
    else if (a == "--bindir") o.bindir = next();
    else if (a == "--script") o.script = next();
    else if (a == "--json") o.json = next();
    else if (a == "--markdown") o.markdown = next();
    else Usage();
  }
  if (o.script.empty()) o.script = o.bindir + "/contender_pyserial.py";
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Options o = ParseOptions(argc, argv);
  const Machine start = Describe();
  Pattern pattern;

  std::vector<Contender> all = AllContenders(o);
  std::vector<Contender> chosen;
  std::vector<std::string> skipped;
  for (auto& c : all) {
    if (!o.contenders.empty() && !Has(o.contenders, c.name)) continue;
    std::string why;
    if (Available(c, &why)) chosen.push_back(c);
    else skipped.push_back(c.name + ": " + why);
  }
  for (auto& s : skipped) std::fprintf(stderr, "skipped %s\n", s.c_str());
  std::vector<Row> rows;
  for (auto& c : chosen) rows.push_back(Row{&c, {}, {}, {}, {}, {}, {}, {}});

  auto progress = [](const std::string& s) {
    std::fprintf(stderr, "%s\n", s.c_str());
    std::fflush(stderr);
  };
  if (Has(o.scenarios, "rx") || Has(o.scenarios, "tx")) {
    for (int w = 0; w < o.warmup; ++w) {
      for (auto& r : rows) {
        if (Has(o.scenarios, "rx")) RunRx(*r.c, pattern, MiBToBytes(std::min(8.0, o.rxMiB)));
        if (Has(o.scenarios, "tx")) RunTx(*r.c, pattern, MiBToBytes(std::min(8.0, o.txMiB)));
      }
      progress("warm-up round done");
    }
    for (int rep = 0; rep < o.repeat; ++rep) {
      for (auto& r : rows) {
        if (Has(o.scenarios, "rx")) {
          r.rx.push_back(RunRx(*r.c, pattern, MiBToBytes(o.rxMiB)));
          const Throughput& t = r.rx.back();
          progress("rx   " + r.c->name + ": " +
                   (t.ok ? Fmt(t.mbps, "%.1f MB/s") + ", " + std::to_string(t.reads) + " reads" +
                               Fmt(double(MiBToBytes(o.rxMiB)) / double(t.reads ? t.reads : 1),
                                   ", %.0f bytes each")
                         : t.error));
        }
        if (Has(o.scenarios, "tx")) {
          r.tx.push_back(RunTx(*r.c, pattern, MiBToBytes(o.txMiB)));
          progress("tx   " + r.c->name + ": " +
                   (r.tx.back().ok ? Fmt(r.tx.back().mbps, "%.1f MB/s") : r.tx.back().error));
        }
      }
    }
  }
  for (const char* sc : {"lat", "echo"}) {
    if (!Has(o.scenarios, sc) || rows.empty()) continue;
    bool echo = std::string(sc) == "echo";
    std::vector<const Contender*> cs;
    for (auto& r : rows) cs.push_back(r.c);
    progress(std::string(sc) + ": all contenders at once, samples in turn");
    auto res = RunLatency(cs, echo, o.samples, o.gapUs);
    for (auto& r : rows) {
      Latency& l = res[r.c->name];
      progress(std::string(sc) + " " + r.c->name + ": " +
               (l.ok ? Fmt(l.Pct(50), "p50 %.1f us") + Fmt(l.Pct(99), ", p99 %.1f us") : l.error));
      (echo ? r.echo : r.lat) = std::move(l);
    }
  }
  if (Has(o.scenarios, "idle") && !chosen.empty()) {
    bool perf = o.perf && PerfWorks();
    progress("idle: all contenders at once, " + Fmt(o.idleS, "%g s") + (perf ? ", with perf" : ""));
    auto idle = RunIdle(chosen, o, perf);
    for (auto& r : rows) r.idle = idle[r.c->name];
  }
  if (Has(o.scenarios, "callgrind")) {
    if (!Executable("/usr/bin/valgrind")) {
      skipped.push_back("callgrind: no /usr/bin/valgrind");
    } else {
      for (auto& r : rows) {
        r.ir = RunCallgrind(*r.c, pattern, o);
        progress("callgrind " + r.c->name + ": " +
                 (r.ir->ok ? Fmt(r.ir->perMiB, "%.0f instr/MiB") + ", reads " +
                                 std::to_string(r.ir->readsBig) + " and " +
                                 std::to_string(r.ir->readsBase)
                           : r.ir->error));
      }
    }
  }

  if (Has(o.scenarios, "delivery")) {
    const bool perf = o.perf && PerfWorks();
    for (auto& r : rows) {
      r.perDelivery = RunPerDelivery(*r.c, pattern, o, perf);
      const PerDelivery& d = *r.perDelivery;
      progress("delivery " + r.c->name + ": " +
               (d.ok ? Fmt(d.switches, "%.2f switches") + Fmt(d.futex, ", %.2f futex calls") +
                           " per read"
                     : d.error));
    }
  }

  const Machine end = Describe();
  std::string table = Table(rows, o);
  const std::string perDelivery = DeliveryTable(rows);
  if (!perDelivery.empty()) table += "\nPer delivery (rx):\n\n" + perDelivery;
  std::string header = "Date: " + start.date + "  \nMachine: " + start.uname + "; " + start.cpu +
                       ", " + std::to_string(start.cores) + " cores; load average at start " +
                       start.load + "  \nCommand: `" + o.command + "`\n\n";
  std::printf("%s%s", header.c_str(), table.c_str());
  for (auto& s : skipped) std::printf("Skipped: %s\n", s.c_str());
  if (!o.markdown.empty()) {
    std::ofstream md(o.markdown);
    md << header << table;
    for (auto& s : skipped) md << "Skipped: " << s << "\n";
  }
  if (!o.json.empty()) {
    std::ofstream js(o.json);
    js << Json(rows, o, start, end, skipped);
  }
  if (o.strict) {
    bool failed = !skipped.empty();
    for (auto& r : rows) {
      for (auto* runs : {&r.rx, &r.tx})
        for (auto& t : *runs) failed |= !t.ok;
      failed |= (r.lat && !r.lat->ok) || (r.echo && !r.echo->ok) || (r.idle && !r.idle->ok) ||
                (r.ir && !r.ir->ok);
    }
    if (failed) {
      std::fprintf(stderr, "serial_bench: a run failed or a contender is missing\n");
      return 1;
    }
  }
  return 0;
}
