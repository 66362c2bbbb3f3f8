/*
 * Sends GETQUOTA, GETQUOTAROOT and SETQUOTA and reads the untagged QUOTA and QUOTAROOT replies
 * into the pending command they answer. Each Client method builds a command object, encodes its
 * line and returns the object. Handlers on the reader thread parse each reply and store the result
 * in the matching command, and Wait returns that result with the outcome. A QUOTAROOT reply sets a
 * GetQuotaRootCommand's roots_, and QUOTA replies are matched against those roots. So a QUOTA is
 * collected for GETQUOTAROOT only if it arrives after the QUOTAROOT naming its root.
 */
#include <algorithm>

#include "imap/imapclient/extensions.h"
#include "imap/imapclient/mailbox_name.h"
#include "imap/imapclient/search.h"

namespace imapclient {

// Reads the root, a blank, then a parenthesised list of "name usage limit" triples. A resource
// name that appears twice keeps only its last values in the map.
util::Result<QuotaData> readQuotaResponse(imapwire::Decoder& dec) {
  QuotaData data;
  auto fail = [](const util::Error& e) { return util::Fail(util::Error::Wrap(e, "in quota-response")); };
  if (!dec.ExpectAString(&data.Root) || !dec.ExpectSP()) return fail(dec.Err());
  auto st = dec.ExpectList([&]() -> util::Status {
    std::string name;
    QuotaResourceData res;
    if (!dec.ExpectAtom(&name) || !dec.ExpectSP() || !dec.ExpectNumber64(&res.Usage) || !dec.ExpectSP() ||
        !dec.ExpectNumber64(&res.Limit)) {
      return util::Failf("in quota-resource: {}", dec.Err().Message());
    }
    data.Resources[name] = res;
    return {};
  });
  if (!st) return fail(st.error());
  return data;
}

// Reads a mailbox, then any number of roots, each after a blank. A mailbox with no roots gives an
// empty Roots.
util::Result<quotaRootResp> readQuotaRoot(imapwire::Decoder& dec) {
  quotaRootResp resp;
  auto fail = [&] { return util::Fail(util::Error::Wrap(dec.Err(), "in quotaroot-response")); };
  if (!dec.ExpectMailbox(&resp.Mailbox)) return fail();
  while (dec.SP()) {
    std::string root;
    if (!dec.ExpectAString(&root)) return fail();
    resp.Roots.push_back(std::move(root));
  }
  return resp;
}

// data_ stays an empty optional when no QUOTA reply matched the root, and it is returned alongside
// an error too.
util::Partial<std::optional<QuotaData>> GetQuotaCommand::Wait(const util::Ctx& ctx) {
  auto st = awaitOutcome(ctx);
  return {data_, st ? util::Error() : st.error()};
}

util::Partial<std::vector<QuotaData>> GetQuotaRootCommand::Wait(const util::Ctx& ctx) {
  auto st = awaitOutcome(ctx);
  return {data_, st ? util::Error() : st.error()};
}

std::shared_ptr<GetQuotaCommand> Client::GetQuota(const std::string& root) {
  auto cmd = std::make_shared<GetQuotaCommand>(root);
  auto enc = beginCommand("GETQUOTA", cmd);
  enc.Enc().SP().String(root);
  enc.end();
  return cmd;
}

std::shared_ptr<GetQuotaRootCommand> Client::GetQuotaRoot(const std::string& mailbox) {
  auto cmd = std::make_shared<GetQuotaRootCommand>(mailbox);
  auto enc = beginCommand("GETQUOTAROOT", cmd);
  enc.Enc().SP().Mailbox(mailbox);
  enc.end();
  return cmd;
}

// Every resource name is checked before beginCommand, so a bad name completes the command with its
// error and nothing reaches the wire. Limits go out in the map's key order.
std::shared_ptr<Command> Client::SetQuota(const std::string& root,
                                          const std::map<imap::QuotaResourceType, int64_t>& limits) {
  auto cmd = std::make_shared<Command>();
  for (const auto& [name, limit] : limits) {
    if (auto st = checkAtom("quota resource", name); !st) {
      completeCommand(cmd, st.error());
      return cmd;
    }
  }
  auto enc = beginCommand("SETQUOTA", cmd);
  auto& e = enc.Enc();
  e.SP().String(root).SP();
  auto list = e.BeginList();
  for (const auto& [name, limit] : limits) list.Item().Atom(name).SP().Number64(limit);
  list.End();
  enc.end();
  return cmd;
}

util::Status Client::handleQuotaRoot(uint32_t) {
  auto resp = readQuotaRoot(*dec_);
  if (!resp) return util::Fail(resp.error());
  // Mailbox names are compared with sameMailbox rather than byte for byte. A reply no command
  // waits for is parsed and then dropped.
  auto cmd = std::static_pointer_cast<GetQuotaRootCommand>(findPendingCmdFunc([&](CommandBase& c) {
    auto* g = dynamic_cast<GetQuotaRootCommand*>(&c);
    return g && sameMailbox(g->mailbox_, resp->Mailbox);
  }));
  if (cmd) cmd->roots_ = std::move(resp->Roots);
  return {};
}

util::Status Client::handleQuota(uint32_t) {
  auto data = readQuotaResponse(*dec_);
  if (!data) return util::Fail(data.error());
  // The first pending command that claims the root wins: a GETQUOTA with the same root, or a
  // GETQUOTAROOT whose roots_ list it. Otherwise the data is dropped.
  auto cmd = findPendingCmdFunc([&](CommandBase& c) {
    if (auto* q = dynamic_cast<GetQuotaCommand*>(&c)) return q->root_ == data->Root;
    if (auto* r = dynamic_cast<GetQuotaRootCommand*>(&c)) {
      return std::find(r->roots_.begin(), r->roots_.end(), data->Root) != r->roots_.end();
    }
    return false;
  });
  if (auto* q = dynamic_cast<GetQuotaCommand*>(cmd.get())) {
    q->data_ = std::move(*data);
  } else if (auto* r = dynamic_cast<GetQuotaRootCommand*>(cmd.get())) {
    // A GETQUOTAROOT collects one QuotaData per matching QUOTA reply, in arrival order.
    r->data_.push_back(std::move(*data));
  }
  return {};
}

}  // namespace imapclient
