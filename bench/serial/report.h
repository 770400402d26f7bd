// The report of the serial benchmark: the machine, one row per contender,
// the targets, the Markdown table and the JSON record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace bench {

struct Machine {
  std::string date, uname, cpu, load;
  long cores = 0;
};

Machine Describe();
double Median(std::vector<double> v);
std::string Fmt(double v, const char* f);

struct Row {
  const Contender* c;
  std::vector<Throughput> rx, tx;
  std::optional<Latency> lat, echo;
  std::optional<Idle> idle;
  std::optional<Instructions> ir;
  std::optional<PerDelivery> perDelivery;

  static double Med(const std::vector<Throughput>& runs) {
    std::vector<double> v;
    for (auto& t : runs)
      if (t.ok) v.push_back(t.mbps);
    // A figure only when every run worked: a failure is not averaged away.
    return v.size() == runs.size() ? Median(v) : NAN;
  }
  static std::string Errors(const std::vector<Throughput>& runs) {
    for (auto& t : runs)
      if (!t.ok) return t.error;
    return "";
  }
  double Rx() const { return Med(rx); }
  double Tx() const { return Med(tx); }
  double LatP50() const { return lat && lat->ok ? lat->Pct(50) : NAN; }
  double LatP99() const { return lat && lat->ok ? lat->Pct(99) : NAN; }
  double EchoP50() const { return echo && echo->ok ? echo->Pct(50) : NAN; }
  double EchoP99() const { return echo && echo->ok ? echo->Pct(99) : NAN; }
  double IdleCpu10() const { return idle && idle->ok ? idle->cpuMs * 10.0 / idle->seconds : NAN; }
  double Ir() const { return ir && ir->ok ? ir->perMiB : NAN; }
};

struct Verdicts {
  std::string rx = "-", lat = "-", ir = "-", idle = "-";
};

Verdicts Judge(const Row& r, const std::vector<Row>& rows);
std::string Table(const std::vector<Row>& rows, const Options& o);
// Per delivery: context switches, futex calls, instructions; empty when
// none of them was measured.
std::string DeliveryTable(const std::vector<Row>& rows);
std::string Json(const std::vector<Row>& rows, const Options& o, const Machine& m,
                 const Machine& end, const std::vector<std::string>& skipped);

}  // namespace bench
