/*
 * Builds and runs the APPEND command: the arguments before the message literal, the date-time
 * text, reading the APPENDUID code, and the AppendCommand that streams the literal. Client::Append
 * starts the command and opens the literal, keeping the command encoder and the literal writer in
 * the command. Write feeds bytes to that writer, and Close finishes the literal and the line and
 * releases the encoder. Wait then returns the APPENDUID data caught by onCode together with the
 * outcome.
 */
#include "imap/imapclient/append.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "imap/imapclient/setcmd.h"

namespace imapclient {

std::string formatDateTime(const imap::DateTime& t) {
  using namespace std::chrono;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto local = t.Local();
  // Splits the local wall-clock time into its calendar day and the time within that day.
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(floor<seconds>(local - day));
  // Offset is in seconds and becomes whole minutes, then a sign, hours and minutes. For example,
  // -(7*3600+30*60) gives off -450, sign '-', then 07 and 30, which is "-0730".
  int off = t.Offset / 60;
  char sign = off < 0 ? '-' : '+';
  off = std::abs(off);
  // The day is padded with a space to two places, so day 7 prints as " 7".
  return fmt::format("{:2}-{}-{:04} {:02}:{:02}:{:02} {}{:02}{:02}", unsigned(ymd.day()),
                     kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), sign, off / 60, off % 60);
}

void writeAppendArgs(imapwire::Encoder& enc, std::string_view mailbox,
                     const std::optional<imap::AppendOptions>& options) {
  enc.SP().Mailbox(mailbox).SP();
  if (!options) return;
  if (!options->Flags.empty()) {
    writeFlagList(enc, options->Flags);
    enc.SP();
  }
  // A zero time writes no date-time, so the literal follows the mailbox or the flags directly.
  if (!options->Time.IsZero()) enc.String(formatDateTime(options->Time)).SP();
}

util::Status readRespCodeAppendUID(imapwire::Decoder& dec, imap::AppendData* out) {
  imap::AppendData data;
  // Parsed into a local first, so *out stays as it was if either number fails.
  if (!dec.ExpectNumber(&data.UIDValidity) || !dec.ExpectSP() || !dec.ExpectUID(&data.UID)) {
    return util::Fail(dec.Err());
  }
  *out = data;
  return {};
}

util::Status AppendCommand::Write(std::string_view data) {
  // A missing writer means either Append sent nothing, in which case notBegun_ holds the context's
  // error, or Close already ran.
  if (!wc_) {
    if (notBegun_) return util::Fail(notBegun_);
    return util::Failf("imapclient: APPEND literal already closed");
  }
  return wc_->Write(data);
}

util::Status AppendCommand::Close() {
  // A missing encoder means Close already ran or Append sent nothing, so a repeated Close succeeds
  // with no effect.
  if (!enc_) return {};
  auto st = wc_->Close();
  // Dropping the writer makes any later Write fail with "already closed".
  wc_.reset();
  if (!st) {
    // This command fails with the literal's error, whatever the reader
    // makes of the closed connection.
    enc_->client().completeCommand(enc_->cmd(), st.error());
    enc_->client().closeWithError(st.error());
  }
  // The command line is ended even after a failed literal, once the connection has been closed.
  enc_->end();
  enc_.reset();
  return st;
}

util::Partial<imap::AppendData> AppendCommand::Wait(const util::Ctx& ctx) {
  auto st = awaitOutcome(ctx);
  return {data_, st ? util::Error() : st.error()};
}

void AppendCommand::onCode(Client&, const ResponseCodeData& d) { data_ = d.Append; }

std::shared_ptr<AppendCommand> Client::Append(const util::Ctx& ctx, const std::string& mailbox, int64_t size,
                                              const std::optional<imap::AppendOptions>& options) {
  auto cmd = std::make_shared<AppendCommand>();
  if (ctx.Done()) {
    // Nothing is sent: Write fails, and Wait gives the context's error.
    cmd->notBegun_ = ctx.Err();
    cmd->deliver(ctx.Err());
    return cmd;
  }
  auto enc = beginCommand("APPEND", cmd);
  writeAppendArgs(enc.Enc(), mailbox, options);
  {
    // The literal's announcement cannot be taken back: a ctx done before
    // the server's "+" ends the connection.
    auto stop = ctx.OnDone([this, &ctx] { closeWithError(ctx.Err()); });
    // The OnDone hook lives only for this block, around opening the literal.
    cmd->wc_.emplace(enc.Literal(size));
  }
  // The encoder moves into the command, which keeps the command line open until Close.
  cmd->enc_.emplace(std::move(enc));
  return cmd;
}

}  // namespace imapclient
