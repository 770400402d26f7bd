// Peer: Boost.Asio serial_port in one io_context thread, reading with a
// chain of async_read_some and writing with async_write.
// Boost 1.74 uses std::exchange in C++20 mode without including <utility>.
#include <utility>

#include <boost/asio.hpp>

#include "bench_common.h"

using namespace zyvarn;

using namespace bench;
namespace asio = boost::asio;

namespace {

void Fail(const boost::system::error_code& ec, const char* what) {
  std::fprintf(stderr, "contender: %s: %s\n", what, ec.message().c_str());
  std::exit(2);
}

// Each completed operation starts the next one from its own handler, so at most one read or write
// is pending at a time. The handlers capture `this` and `a_` is a reference, so both the session
// and the Args must outlive `io.run()`.
class Session {
 public:
  // `check_` keeps a reference to `pattern_`, which is declared earlier and therefore built first;
  // swapping the two members would bind it to an unbuilt object.
  Session(asio::io_context& io, const Args& a) : a_(a), port_(io), check_(pattern_) {
    boost::system::error_code ec;
    port_.open(a.path, ec);
    if (ec) Fail(ec, "open");
    using sp = asio::serial_port_base;
    port_.set_option(sp::baud_rate(115200));
    port_.set_option(sp::character_size(8));
    port_.set_option(sp::parity(sp::parity::none));
    port_.set_option(sp::stop_bits(sp::stop_bits::one));
    port_.set_option(sp::flow_control(sp::flow_control::none));
  }

  void Start() {
    if (a_.mode == Mode::kTx) {
      // This blocks the only thread, which is harmless because no operation has been started yet
      // and `io.run()` comes later.
      AwaitGo();
      WriteNext();
    } else {
      ReadNext();
    }
  }

  void Close() { port_.close(); }

 private:
  void ReadNext() {
    port_.async_read_some(asio::buffer(buf_),
                          [this](const boost::system::error_code& ec, std::size_t n) {
                            // The clock is read before the error test, so nothing of our own adds
                            // to the latency sample.
                            std::int64_t t = NowNs();
                            if (ec) Fail(ec, "async_read_some");
                            OnRead(t, n);
                          });
  }

  void OnRead(std::int64_t t, std::size_t n) {
    switch (a_.mode) {
      case Mode::kRx:
        check_.Add(buf_, n);
        if (check_.Bytes() < a_.n) return ReadNext();
        return SayDone(check_.Bytes(), check_.Ok(), check_.Calls());
      case Mode::kLat:
        // Bytes that arrive in one read share its time stamp, and each still gets its own line: n
        // = 3 prints three equal times.
        for (std::size_t k = 0; k < n; ++k, ++count_) SayTime(t);
        if (count_ < a_.n) return ReadNext();
        return SayDone(count_, true);
      case Mode::kEcho:
        count_ += n;
        // The next read starts only in the write's handler, because both use `buf_` and an earlier
        // read could overwrite bytes still being sent.
        asio::async_write(port_, asio::buffer(buf_, n),
                          [this](const boost::system::error_code& ec, std::size_t) {
                            if (ec) Fail(ec, "async_write");
                            if (count_ < a_.n) return ReadNext();
                            SayDone(count_, true);
                          });
        return;
      case Mode::kIdle: return SayDone(0, true);
      case Mode::kTx: return;
    }
  }

  void WriteNext() {
    if (sent_ >= a_.n) return SayDone(sent_, true);
    asio::async_write(port_, asio::buffer(pattern_.Slice(sent_), kTxChunk),
                      [this](const boost::system::error_code& ec, std::size_t n) {
                        if (ec) Fail(ec, "async_write");
                        sent_ += n;
                        WriteNext();
                      });
  }

  const Args& a_;
  asio::serial_port port_;
  Pattern pattern_;
  Checker check_;
  char buf_[65536];
  std::uint64_t count_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Args a = ParseArgs(argc, argv);
  asio::io_context io;
  auto session = std::make_unique<Session>(io, a);
  Say("ready");
  session->Start();
  // Returns once a handler finishes without starting another operation, which is what the paths
  // ending in SayDone do.
  io.run();
  AwaitRelease();
  session->Close();
  return 0;
}
