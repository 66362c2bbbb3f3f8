// The account's sending: SendEmail, its retries and its Sent copy.
#include "internal/emails/account/account.h"

#include <spanstream>

#include "internal/emails/smtpclient/client.h"

namespace emails {

namespace {

// One attempt per pooled connection and one more: each connection found
// stale at MAIL FROM is dropped, so the last attempt dials afresh.
constexpr int kSubmitAttempts = 3;

nlohmann::json AddressesJSON(const types::Addresses& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : list) out.push_back({{"name", a.Name}, {"email", a.Email}});
  return out;
}

}  // namespace

std::optional<BuiltMessage> Account::takeUnsent(const std::string& request) {
  std::lock_guard lock(unsentMu_);
  for (auto it = unsent_.begin(); it != unsent_.end(); ++it) {
    if (it->first != request) continue;
    BuiltMessage out = std::move(it->second);
    unsent_.erase(it);
    return out;
  }
  return std::nullopt;
}

void Account::keepUnsent(const std::string& request, BuiltMessage msg) {
  std::lock_guard lock(unsentMu_);
  std::erase_if(unsent_, [&](const auto& e) { return e.first == request; });
  unsent_.emplace_back(request, std::move(msg));
  if (unsent_.size() > kKeptUnsent) unsent_.erase(unsent_.begin());
}

util::Status Account::SendEmail(const util::Ctx& ctx, const SendOptions& options) {
  if (options.To.empty()) return util::Fail(util::Error("no to addresses specified"));
  // A retry of a request that sent nothing is the same message (the same
  // Message-ID and bytes): a Sent copy its first attempt left is reused.
  const std::string request = types::ToJSONText(options);
  std::optional<BuiltMessage> msg = takeUnsent(request);
  const bool retry = msg.has_value();
  if (!msg) {
    auto built = BuildMessage(options, *attachments_);
    if (!built) return util::Fail(built.error());
    msg = std::move(*built);
  }
  const std::vector<std::string> rcpts = Recipients(options);

  util::Ctx lctx = ctx.WithLogger(ctx.Log()
                                      .With("from", options.From.Email)
                                      .WithJson("to", AddressesJSON(options.To))
                                      .WithJson("cc", AddressesJSON(options.Cc))
                                      .With("text_bytes", uint64_t(options.Text.size()))
                                      .With("html_bytes", uint64_t(options.HTML.size()))
                                      .With("attachments", uint64_t(options.Attachments.size())));

  Folder* sent = nullptr;
  if (AccountSettings.Settings.SaveSentCopies) {
    sent = &GetFolder("sent");
    bool saved = false;
    if (retry) {
      MessageIDSearch found = sent->SearchMessageIDs(lctx, {msg->MessageID});
      if (found.Err) {
        keepUnsent(request, *msg);
        return util::Fail(util::Error::Wrap(found.Err, "failed to look for the saved copy before sending"));
      }
      auto it = found.Found.find(msg->MessageID);
      saved = it != found.Found.end() && it->second.Size == int64_t(msg->Bytes.size());
      if (saved) {
        lctx.Log().Info().Uint("uid", it->second.UID).Msg("Reusing the saved copy of an earlier attempt");
        // The earlier attempt's removal of the copy may have marked it
        // before it was cut or refused: the one copy of a sent mail stays.
        if (auto st = keepSentCopy(lctx, *sent, it->second.UID); !st) {
          keepUnsent(request, *msg);
          return util::Fail(util::Error::Wrap(st.error(), "failed to keep the saved copy before sending"));
        }
      }
    }
    if (!saved) {
      lctx.Log().Debug().Msg("Saving email");
      if (auto st = sent->AppendEmail(lctx, msg->Bytes); !st) {
        // Nothing was sent; the copy may be there all the same. A save cut
        // off by the quit has no retry to come (the compose window closes
        // with the program): its copy goes on the clean-up context, as
        // after a submission cut off.
        if (!lctx.Done() || !removeSentCopy(cleanup_.WithLogger(lctx.Log()), *sent, msg->MessageID)) {
          keepUnsent(request, *msg);
        }
        return util::Fail(util::Error::Wrap(st.error(), "failed to save email before sending"));
      }
    }
  }

  lctx.Log().Debug().Msg("Sending email");
  util::Status st;
  for (int attempt = 1;; attempt++) {
    bool submitting = false;
    st = smtp_->WithConnection(lctx, [&](smtpinterface::SMTPClient& c) {
      submitting = true;
      std::ispanstream in(std::span<const char>(msg->Bytes.data(), msg->Bytes.size()));  // no copy
      return c.SendMail(lctx, options.From.Email, rcpts, in);
    });
    if (st) break;
    if (!submitting) break;  // no connection: the pool's error as it is
    if (!st.error().Is(smtpclient::ErrNotSubmitted()) || attempt == kSubmitAttempts) {
      st = util::Fail(util::Error::Wrap(st.error(), "failed to send email"));
      break;
    }
    lctx.Log().Warn().Err(st.error()).Msg("SMTP connection was broken, sending on a new one");
  }
  if (!st) {
    if (st.error().Is(smtpclient::ErrMayHaveBeenSent())) {
      // The server may have taken it: the copy stays, and a retry (which
      // the page asks the user for) sends this same message, never a
      // second one beside it.
      keepUnsent(request, *msg);
    } else if (sent) {
      // Sent shows only mail that left; a copy that could not be removed
      // is reused by a retry. A send cut off by its context (the quit
      // cancels the calls) removes it on the account's clean-up context.
      const util::Ctx rctx = lctx.Done() ? cleanup_.WithLogger(lctx.Log()) : lctx;
      if (!removeSentCopy(rctx, *sent, msg->MessageID)) keepUnsent(request, *msg);
    }
    return st;
  }
  lctx.Log().Info().Msg("Sent email");
  return {};
}

util::Status Account::keepSentCopy(const util::Ctx& ctx, Folder& sent, imap::UID uid) {
  return imap_->WithFolderConnection(ctx, sent.Name, [&](imapinterface::IMAPClient& c) -> util::Status {
    imap::UIDSet set;
    set.AddNum(uid);
    auto r = c.Store(ctx, set, imap::StoreFlags{imap::StoreFlagsOp::Del, true, {std::string(imap::FlagDeleted)}},
                     std::nullopt)
                 ->Collect();
    if (!r) return util::Fail(r.error());
    return {};
  });
}

bool Account::removeSentCopy(const util::Ctx& ctx, Folder& sent, const std::string& messageID) {
  // Looked up by its Message-ID (unique to this message), which also finds
  // a copy whose APPEND reply was lost.
  MessageIDSearch found = sent.SearchMessageIDs(ctx, {messageID});
  if (found.Err) {
    ctx.Log().Error().Err(found.Err).Msg("Failed to find the sent copy of an unsent message");
    return false;
  }
  uids list;
  for (const auto& [id, email] : found.Found) list.push_back(email.UID);
  if (list.empty()) return true;
  if (auto st = sent.DeleteEmails(ctx, list); !st) {
    ctx.Log().Error().Err(st.error()).Msg("Failed to remove the sent copy of an unsent message");
    return false;
  }
  return true;
}

}  // namespace emails
