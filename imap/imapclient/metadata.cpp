/*
 * Implements the client side of the METADATA extension: writing GETMETADATA and SETMETADATA, and
 * reading untagged METADATA responses. GETMETADATA puts its options before the mailbox and returns
 * a command whose data handleMetadata fills when a response for the same mailbox arrives while
 * that command is pending; Wait returns the data along with the tagged outcome. A response that
 * lists entry names without values goes to the unilateral-data handler, if one is set. Values that
 * match no pending command are dropped.
 */
#include "imap/imapclient/extensions.h"
#include "imap/imapclient/mailbox_name.h"
#include "core/panic.h"

namespace imapclient {

std::string_view String(GetMetadataDepth d) {
  switch (d) {
    case GetMetadataDepth::Zero: return "0";
    case GetMetadataDepth::One: return "1";
    case GetMetadataDepth::Infinity: return "infinity";
  }
  // Only a value outside the three enumerators gets here.
  util::Panicf("imapclient: unknown GETMETADATA depth {}", int(d));
}

namespace {

// A response is either a parenthesised list of entry-value pairs or, when no list follows, one or
// more bare entry names separated by spaces.
util::Status Read(imapwire::Decoder& dec, metadataResp& resp) {
  if (!dec.ExpectMailbox(&resp.Mailbox) || !dec.ExpectSP()) return util::Fail(dec.Err());
  auto list = dec.List([&]() -> util::Status {
    std::string entry;
    if (!dec.ExpectAString(&entry) || !dec.ExpectSP()) return util::Fail(dec.Err());
    std::string value;
    if (dec.String(&value)) {
      resp.EntryValues[entry] = std::move(value);
    } else if (dec.ExpectNIL()) {
      // A NIL value is kept as nullopt, so the reply can say that an entry has no value.
      resp.EntryValues[entry] = std::nullopt;
    } else {
      return util::Fail(dec.Err());
    }
    return {};
  });
  if (!list) return util::Fail(list.error());
  // A list was read, which means the value form, so no bare names follow.
  if (*list) return {};
  do {
    std::string entry;
    if (!dec.ExpectAString(&entry)) return util::Fail(dec.Err());
    resp.EntryList.push_back(std::move(entry));
  } while (dec.SP());
  return {};
}

}  // namespace

util::Result<metadataResp> readMetadataResp(imapwire::Decoder& dec) {
  metadataResp resp;
  if (auto st = Read(dec, resp); !st) return util::Fail(util::Error::Wrap(st.error(), "in metadata-resp"));
  return resp;
}

util::Partial<GetMetadataData> GetMetadataCommand::Wait(const util::Ctx& ctx) {
  auto st = awaitOutcome(ctx);
  return {data_, st ? util::Error() : st.error()};
}

namespace {

std::shared_ptr<GetMetadataCommand> WriteGetMetadata(Client& c, const std::string& mailbox,
                                                     const std::vector<std::string>& entries,
                                                     const std::optional<GetMetadataOptions>& options) {
  // Checked before the line is begun, so that a bad depth leaves nothing
  // half-written.
  std::string_view depth;
  // Zero is left out and not sent.
  if (options && options->Depth != GetMetadataDepth::Zero) depth = String(options->Depth);
  auto cmd = std::make_shared<GetMetadataCommand>(mailbox);
  auto enc = c.beginCommand("GETMETADATA", cmd);
  auto& e = enc.Enc();
  // The options go before the mailbox, as RFC 5464's grammar has it (its
  // examples differ); Dovecot takes a list after the mailbox for the
  // entries and refuses the command.
  if (options && (options->MaxSize || !depth.empty())) {
    e.SP();
    auto list = e.BeginList();
    if (options->MaxSize) list.Item().Atom("MAXSIZE").SP().Number(*options->MaxSize);
    if (!depth.empty()) list.Item().Atom("DEPTH").SP().Atom(depth);
    list.End();
  }
  e.SP().Mailbox(mailbox);
  // The entries always go as a parenthesised list, even when there is just one.
  e.SP().List(entries.size(), [&](size_t i) { e.String(entries[i]); });
  enc.end();
  return cmd;
}

}  // namespace

std::shared_ptr<GetMetadataCommand> Client::GetMetadata(const std::string& mailbox,
                                                        const std::vector<std::string>& entries) {
  return WriteGetMetadata(*this, mailbox, entries, std::nullopt);
}

std::shared_ptr<GetMetadataCommand> Client::GetMetadata(const std::string& mailbox,
                                                        const std::vector<std::string>& entries,
                                                        const GetMetadataOptions& options) {
  return WriteGetMetadata(*this, mailbox, entries, options);
}

std::shared_ptr<Command> Client::SetMetadata(const std::string& mailbox, const MetadataEntries& entries) {
  auto cmd = std::make_shared<Command>();
  auto enc = beginCommand("SETMETADATA", cmd);
  auto& e = enc.Enc();
  e.SP().Mailbox(mailbox).SP();
  auto list = e.BeginList();
  for (const auto& [name, value] : entries) {
    auto& item = list.Item().String(name).SP();
    if (value) {
      item.String(*value);
    } else {
      item.NIL();
    }
  }
  list.End();
  enc.end();
  return cmd;
}

// Reads the response first, so the decoder moves past it whether or not a command matches.
util::Status Client::handleMetadata(uint32_t) {
  auto resp = readMetadataResp(*dec_);
  if (!resp) return util::Fail(resp.error());
  auto cmd = std::static_pointer_cast<GetMetadataCommand>(findPendingCmdFunc([&](CommandBase& c) {
    auto* g = dynamic_cast<GetMetadataCommand*>(&c);
    // Matched with sameMailbox, so a reply naming INBOX fills a request made for "inbox".
    return g && sameMailbox(g->mailbox_, resp->Mailbox);
  }));
  if (cmd && !resp->EntryValues.empty()) {
    cmd->data_.Mailbox = resp->Mailbox;
    // Entries accumulate across responses, and a later value for the same name replaces an earlier
    // one.
    for (auto& [name, value] : resp->EntryValues) cmd->data_.Entries[name] = std::move(value);
    return {};
  }
  // Reached when there is no matching command or no values. Only bare entry names are passed on.
  if (!resp->EntryList.empty() && options_.UnilateralDataHandler.Metadata) {
    options_.UnilateralDataHandler.Metadata(resp->Mailbox, resp->EntryList);
  }
  return {};
}

}  // namespace imapclient
