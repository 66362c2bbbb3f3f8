/*
 * Tests AresMXResolver against FakeDNS, a UDP server on a loopback port that runs on its own
 * thread and is reached through Options.Servers. The server reads the name in each question,
 * copies the header and question into its reply, and appends one MX answer for each record in its
 * table. The tests check the order of results, the errors for unknown names and empty answers,
 * c-ares' time-out, and cancellation.
 */
#include "internal/emails/autoconfig/autoconfig_mx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace emails {
namespace {

using namespace std::chrono_literals;

// A DNS server on 127.0.0.1 (UDP) that answers MX questions from a table:
// a name with records gets them, "silent.test" gets no answer, anything
// else NXDOMAIN.
class FakeDNS {
 public:
  explicit FakeDNS(std::map<std::string, std::vector<MXRecord>> table) : table_(std::move(table)) {
    // Binding to port 0 lets the kernel choose a free port, which getsockname reads back for
    // Server().
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDNS() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }
  int Questions() const { return questions_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits 50 ms at a time, so the stop_ set by the destructor is seen promptly.
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A datagram of fewer than 12 bytes cannot hold a DNS header, so it is ignored.
      if (n < 12) continue;
      ++questions_;
      // The question: labels from offset 12, then type and class.
      size_t i = 12;
      std::string name;
      // Each label is a length byte followed by that many characters, and a zero byte ends the
      // name; "example.org" arrives as 7 example 3 org 0.
      while (i < size_t(n) && buf[i] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + i + 1), buf[i]);
        i += buf[i] + 1;
      }
      // Adds 1 for the zero byte and 4 for type and class, so out copies exactly the header and
      // the question.
      size_t qend = i + 5;
      // silent.test gets no reply at all, which drives the time-out and cancel tests.
      if (qend > size_t(n) || name == "silent.test") continue;
      std::string out(reinterpret_cast<char*>(buf), qend);
      auto it = table_.find(name);
      out[2] = char(0x81);  // an answer to a recursive question
      out[3] = char(it == table_.end() ? 0x83 : 0x80);  // NXDOMAIN or no error
      out[6] = 0;
      // The answer count is the number of table records; the authority and additional counts are
      // cleared on the next line.
      out[7] = char(it == table_.end() ? 0 : it->second.size());
      out[8] = out[9] = out[10] = out[11] = 0;
      if (it != table_.end()) {
        for (const auto& r : it->second) {
          // The preference is written big-endian, followed by the host as length-prefixed labels
          // ending in a zero byte.
          std::string rdata{char(r.Pref >> 8), char(r.Pref & 0xff)};
          std::string_view host = r.Host;
          while (!host.empty()) {
            auto dot = host.find('.');
            std::string_view label = host.substr(0, dot);
            rdata += char(label.size());
            rdata += label;
            host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
          }
          rdata += '\0';
          out += std::string{char(0xc0), 12, 0, 15, 0, 1, 0, 0, 1, 0};  // name, MX, IN, TTL 256
          // The two-byte big-endian length of rdata comes before rdata itself.
          out += char(rdata.size() >> 8);
          out += char(rdata.size() & 0xff);
          out += rdata;
        }
      }
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::map<std::string, std::vector<MXRecord>> table_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

TEST(AresMX, RecordsInPreferenceOrder) {
  // The table lists preferences out of order (20, 5, 10), so the checks prove the resolver sorts
  // them to 5, 10, 20.
  FakeDNS dns({{"example.org", {{"mx2.other.net", 20}, {"mx0.example.org", 5}, {"mx1.other.net", 10}}}});
  AresMXResolver r({.Servers = dns.Server(), .Timeout = 2000ms, .Tries = 2});
  auto got = r.LookupMX(util::Ctx(), "example.org");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Host, "mx0.example.org");
  EXPECT_EQ((*got)[1].Host, "mx1.other.net");
  EXPECT_EQ((*got)[1].Pref, 10);
  EXPECT_EQ((*got)[2].Host, "mx2.other.net");
}

TEST(AresMX, FailuresAreErrors) {
  FakeDNS dns(std::map<std::string, std::vector<MXRecord>>{{"empty.test", {}}});
  AresMXResolver r({.Servers = dns.Server(), .Timeout = 300ms, .Tries = 1});

  auto nx = r.LookupMX(util::Ctx(), "nowhere.test");
  ASSERT_FALSE(nx);
  EXPECT_NE(nx.error().Message().find("lookup nowhere.test: "), std::string::npos) << nx.error().Message();

  // empty.test is answered with no records; its error comes either from parsing or from the
  // empty-list check, and both begin with the same prefix.
  auto none = r.LookupMX(util::Ctx(), "empty.test");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("lookup empty.test: "), std::string::npos) << none.error().Message();

  // A server that never answers: the look-up ends with c-ares' time-out.
  auto silent = r.LookupMX(util::Ctx(), "silent.test");
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().Has(util::Tag::Timeout)) << silent.error().Message();

  // And sooner when the call is cancelled.
  AresMXResolver slow({.Servers = dns.Server(), .Timeout = 60000ms, .Tries = 1});
  auto [ctx, cancel] = util::Ctx().WithCancel();
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto cancelled = slow.LookupMX(ctx, "silent.test");
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Has(util::Tag::Canceled)) << cancelled.error().Message();
}

}  // namespace
}  // namespace emails
