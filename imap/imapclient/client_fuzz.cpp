// A whole Client over an in-memory connection: after a valid greeting the
// server side plays the fuzz bytes while the client issues a fixed mix of
// commands (LOGIN, SELECT, UID SEARCH, UID FETCH of headers, LIST, IDLE and
// DONE, STATUS, MOVE) and handles unsolicited data. Every run must end in
// bounded time: no crash, hang (the reader spinning, a wait without a
// bound), leak or unbounded memory.
//
// The first input byte chooses how the server behaves once its bytes are
// spent: close the connection, or fall silent (then the client's
// time-outs, shortened here, must end every wait); and how many bytes each
// read returns.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/log.h"
#include "imap/imapclient/client.h"
#include "imap/imapclient/fetch.h"
#include "imap/imapclient/idle.h"
#include "imap/imapclient/list.h"
#include "imap/imapclient/move.h"
#include "imap/imapclient/search.h"
#include "imap/imapclient/select.h"
#include "imap/imapclient/status.h"

namespace {

using namespace std::chrono_literals;

const char kGreeting[] = "* OK [CAPABILITY IMAP4rev1 LITERAL+ IDLE UIDPLUS SASL-IR] fuzz ready\r\n";

// The server: hands out its script, then ends it or goes silent. Writes are
// taken and dropped. Deadlines are honoured like a socket's.
class scriptConn : public net::Conn {
 public:
  scriptConn(std::string script, size_t chunk, bool silent_end)
      : script_(std::move(script)), chunk_(chunk), silentEnd_(silent_end) {}

  util::Result<size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return util::Fail(net::ErrClosed());
      if (deadlinePassed(rd_)) return util::Fail(net::ErrTimeout());
      if (pos_ < script_.size()) {
        size_t n = std::min({buf.size(), chunk_, script_.size() - pos_});
        std::memcpy(buf.data(), script_.data() + pos_, n);
        pos_ += n;
        return n;
      }
      if (!silentEnd_) return size_t(0);
      if (rd_) {
        cv_.wait_until(lock, *rd_);
      } else {
        cv_.wait(lock);
      }
    }
  }

  util::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return util::Fail(net::ErrClosed());
    if (deadlinePassed(wr_)) return util::Fail(net::ErrTimeout());
    written_ += data.size();
    return {};
  }

  util::Status Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return util::Fail(net::ErrClosed());
    closed_ = true;
    cv_.notify_all();
    return {};
  }

  void SetReadDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    rd_ = d;
    cv_.notify_all();
  }
  void SetWriteDeadline(net::Deadline d) override {
    std::lock_guard lock(mu_);
    wr_ = d;
  }
  std::string LocalAddr() const override { return "127.0.0.1:50000"; }
  // A loopback peer: LOGIN goes out without TLS.
  std::string RemoteAddr() const override { return "127.0.0.1:143"; }

 private:
  static bool deadlinePassed(const net::Deadline& d) { return d && util::Clock::now() >= *d; }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string script_;
  size_t pos_ = 0;
  size_t chunk_;
  bool silentEnd_;
  bool closed_ = false;
  net::Deadline rd_, wr_;
  size_t written_ = 0;
};

imap::UIDSet Range(uint32_t a, uint32_t b) {
  imap::UIDSet s;
  s.AddRange(a, b);
  return s;
}

void Session(imapclient::Client& c) {
  (void)c.Login("user", "secret")->Wait(util::Ctx());
  (void)c.Select("INBOX")->Wait(util::Ctx());

  imap::SearchCriteria criteria;
  (void)c.UIDSearch(criteria)->Wait(util::Ctx());

  imap::FetchOptions fo;
  fo.UID = fo.Flags = fo.Envelope = fo.InternalDate = fo.RFC822Size = true;
  fo.BodyStructure = imap::FetchItemBodyStructure{true};
  imap::FetchItemBodySection headers;
  headers.Specifier = "HEADER";
  headers.HeaderFields = {"From", "Subject", "References"};
  headers.Peek = true;
  fo.BodySection.push_back(headers);
  (void)c.Fetch(Range(1, UINT32_MAX), fo)->Collect(util::Ctx());

  (void)c.List("", "*")->Collect(util::Ctx());

  if (auto idle = c.Idle(util::Ctx())) {
    (void)(*idle)->Close();
    (void)(*idle)->Wait(util::Ctx());
  }

  imap::StatusOptions so;
  so.NumMessages = so.UIDNext = so.NumUnseen = true;
  (void)c.Status("INBOX", so)->Wait(util::Ctx());

  (void)c.Move(util::Ctx(), Range(1, 3), "Archive")->Wait(util::Ctx());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::SetGlobalLevel(util::Level::Disabled);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool silent_end = mode & 1;
  const size_t chunk = size_t(1) << ((mode >> 1) % 13);  // 1 byte to 4 KiB a read
  std::string script(kGreeting);
  script.append(reinterpret_cast<const char*>(data + 1), size - 1);

  imapclient::Options o;
  o.Timeouts.Response = 20ms;
  o.Timeouts.Write = 20ms;
  o.Timeouts.Literal = 20ms;
  o.Timeouts.Capability = 20ms;
  o.Timeouts.Reply = 20ms;
  o.UnilateralDataHandler.Fetch = [](imapclient::FetchMessageData& m) { (void)m.Collect(util::Ctx()); };
  o.UnilateralDataHandler.Expunge = [](uint32_t) {};
  o.UnilateralDataHandler.Mailbox = [](const imapclient::UnilateralDataMailbox&) {};

  auto conn = std::make_shared<scriptConn>(std::move(script), chunk, silent_end);
  auto client = imapclient::New(util::Ctx::Background(), conn, std::move(o));
  Session(*client);
  (void)client->Close();
  return 0;
}
