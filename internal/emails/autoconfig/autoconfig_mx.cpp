/*
 * Looks up a domain's MX records with c-ares on a new channel for each call, driving the channel
 * with poll() in a loop on the calling thread. OnAnswer is called by c-ares during processing or
 * cancellation and records the status and parsed records in a Query on the stack. The loop ends
 * when the callback has run, when the context is done, or when poll fails. Errors are tagged
 * Network or Timeout according to their c-ares status, and records come back sorted by preference.
 */
#include "internal/emails/autoconfig/autoconfig_mx.h"

#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace emails {

namespace {

constexpr int kClassIN = 1;
constexpr int kTypeMX = 15;
// How long one wait lasts at most, so that a cancelled context is noticed.
constexpr int kWakeMS = 200;

struct Query {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<MXRecord> records;
};

// Marks the query done whatever the status, so the wait loop also ends on failure; a parse failure
// replaces the success status with the parser's code.
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (status != ARES_SUCCESS) return;
  ares_mx_reply* mx = nullptr;
  if (int rc = ares_parse_mx_reply(abuf, alen, &mx); rc != ARES_SUCCESS) {
    q->status = rc;
    return;
  }
  for (ares_mx_reply* r = mx; r; r = r->next) q->records.push_back({r->host ? r->host : "", r->priority});
  ares_free_data(mx);
}

struct ChannelDeleter {
  void operator()(ares_channel c) const { ares_destroy(c); }
};

}  // namespace

util::Result<std::vector<MXRecord>> AresMXResolver::LookupMX(const util::Ctx& ctx, const std::string& domain) {
  // Initialised once per process; a failed initialisation is reported by every later call.
  static const int init = ares_library_init(ARES_LIB_INIT_ALL);
  auto fail = [&](std::string_view why) { return util::Failf("lookup {}: {}", domain, why); };
  if (init != ARES_SUCCESS) return fail(ares_strerror(init));
  if (ctx.Done()) return util::Fail(util::Error::Wrapf(ctx.Err(), "lookup {}", domain));

  ares_options o{};
  // Timeout is per try in milliseconds (ARES_OPT_TIMEOUTMS), so the defaults allow about 3 s for
  // each of 2 tries.
  o.timeout = int(opts_.Timeout.count());
  o.tries = opts_.Tries;
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &o, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES); rc != ARES_SUCCESS) {
    return fail(ares_strerror(rc));
  }
  std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter> channel(raw);
  if (!opts_.Servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(raw, opts_.Servers.c_str()); rc != ARES_SUCCESS) {
      return fail(ares_strerror(rc));
    }
  }

  Query q;
  ares_query(raw, domain.c_str(), kClassIN, kTypeMX, OnAnswer, &q);
  while (!q.done) {
    if (ctx.Done()) {
      ares_cancel(raw);  // runs OnAnswer with ARES_ECANCELLED
      return util::Fail(util::Error::Wrapf(ctx.Err(), "lookup {}", domain));
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(raw, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) fds.push_back({socks[i], events, 0});
    }
    // ares_timeout gives the sooner of max and c-ares' own next deadline, so poll waits at most
    // 200 ms and a cancelled context is noticed within that time.
    timeval max{0, kWakeMS * 1000};
    timeval tv{};
    timeval* wait = ares_timeout(raw, &max, &tv);
    int ms = int(wait->tv_sec * 1000 + wait->tv_usec / 1000);
    int n = poll(fds.data(), fds.size(), ms);
    // EINTR simply runs the loop again.
    if (n < 0 && errno != EINTR) return util::Fail(util::Error::FromErrno("poll", errno));
    bool any = false;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      any = true;
      // Error and hang-up count as readable, so that c-ares reads the socket and learns of the
      // failure.
      bool readable = p.revents & (POLLIN | POLLERR | POLLHUP);
      bool writable = p.revents & POLLOUT;
      ares_process_fd(raw, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(raw, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // lets c-ares run its time-outs
  }
  if (q.status != ARES_SUCCESS) {
    util::Error err = fail(ares_strerror(q.status)).error();
    // Only time-outs, refusals and server failures are tagged; NXDOMAIN and other statuses stay
    // untagged.
    if (q.status == ARES_ETIMEOUT) err = err.Tagged(util::Tag::Network | util::Tag::Timeout);
    if (q.status == ARES_ECONNREFUSED || q.status == ARES_ESERVFAIL) err = err.Tagged(util::Tag::Network);
    return util::Fail(err);
  }
  if (q.records.empty()) return fail("no MX records");
  std::ranges::stable_sort(q.records, {}, &MXRecord::Pref);
  return std::move(q.records);
}

}  // namespace emails
