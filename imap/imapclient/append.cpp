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
  auto day = floor<days>(local);
  year_month_day ymd(day);
  hh_mm_ss hms(floor<seconds>(local - day));
  int off = t.Offset / 60;
  char sign = off < 0 ? '-' : '+';
  off = std::abs(off);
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
  if (!options->Time.IsZero()) enc.String(formatDateTime(options->Time)).SP();
}

util::Status readRespCodeAppendUID(imapwire::Decoder& dec, imap::AppendData* out) {
  imap::AppendData data;
  if (!dec.ExpectNumber(&data.UIDValidity) || !dec.ExpectSP() || !dec.ExpectUID(&data.UID)) {
    return util::Fail(dec.Err());
  }
  *out = data;
  return {};
}

}  // namespace imapclient
