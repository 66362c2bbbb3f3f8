/*
 * Reads and writes the key-value list of the IMAP ID command. readID decodes a list that
 * alternates keys and nstring values, and stores each value whose key appears in a member-pointer
 * table into the matching IDData field. Client::ID sends NIL, or a list of the caller's non-empty
 * fields. handleID hands the parsed server data to a pending IDCommand, and that command's Wait
 * returns it together with the tagged outcome.
 */
#include <utility>

#include "imap/imapclient/extensions.h"

namespace imapclient {

namespace {

// Finds the field by exact, case-sensitive comparison against the table, so "os-version" yields
// &d.OSVersion. Unknown keys yield nullptr and their values are dropped.
std::string* IDField(imap::IDData& d, std::string_view key) {
  static constexpr std::pair<std::string_view, std::string imap::IDData::*> kFields[] = {
      {"name", &imap::IDData::Name},
      {"version", &imap::IDData::Version},
      {"os", &imap::IDData::OS},
      {"os-version", &imap::IDData::OSVersion},
      {"vendor", &imap::IDData::Vendor},
      {"support-url", &imap::IDData::SupportURL},
      {"address", &imap::IDData::Address},
      {"date", &imap::IDData::Date},
      {"command", &imap::IDData::Command},
      {"arguments", &imap::IDData::Arguments},
      {"environment", &imap::IDData::Environment},
  };
  for (const auto& [name, field] : kFields) {
    if (name == key) return &(d.*field);
  }
  return nullptr;
}

util::Status Read(imapwire::Decoder& dec, imap::IDData& data) {
  if (!dec.ExpectSP()) return util::Fail(dec.Err());
  std::string key;
  // The lambda runs once per list element, and key carries state between calls. For ("name" "x"
  // "os" NIL), "name" is read as a key, "x" is stored into Name and key is cleared, then "os"
  // becomes the next key. A trailing key with no value is dropped without an error.
  return dec.ExpectNList([&]() -> util::Status {
    if (key.empty()) {
      // An empty key does not count: the next string is the key.
      if (!dec.ExpectString(&key)) return util::Fail(util::Error::Wrap(dec.Err(), "in id key-val list"));
      return {};
    }
    std::string value;
    if (!dec.ExpectNString(&value)) return util::Fail(util::Error::Wrap(dec.Err(), "in id key-val list"));
    // A key that repeats overwrites the earlier value.
    if (std::string* field = IDField(data, key)) *field = std::move(value);
    key.clear();
    return {};
  });
}

}  // namespace

util::Result<imap::IDData> readID(imapwire::Decoder& dec) {
  imap::IDData data;
  if (auto st = Read(dec, data); !st) return util::Fail(util::Error::Wrap(st.error(), "in id"));
  return data;
}

}  // namespace imapclient

namespace imapclient {

// data_ comes back even when the outcome is an error, so the caller keeps whatever the server
// sent.
util::Partial<imap::IDData> IDCommand::Wait(const util::Ctx& ctx) {
  auto st = awaitOutcome(ctx);
  return {data_, st ? util::Error() : st.error()};
}

std::shared_ptr<IDCommand> Client::ID(const std::optional<imap::IDData>& data) {
  auto cmd = std::make_shared<IDCommand>();
  auto enc = beginCommand("ID", cmd);
  auto& e = enc.Enc();
  e.SP();
  if (!data) {
    e.NIL();
  } else {
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"name", &data->Name},           {"version", &data->Version},
        {"os", &data->OS},               {"os-version", &data->OSVersion},
        {"vendor", &data->Vendor},       {"support-url", &data->SupportURL},
        {"address", &data->Address},     {"date", &data->Date},
        {"command", &data->Command},     {"arguments", &data->Arguments},
        {"environment", &data->Environment},
    };
    auto list = e.BeginList();
    for (const auto& [key, value] : fields) {
      // Empty fields are left out, so an empty value can never be sent; a caller's data with every
      // field empty gives "()".
      if (value->empty()) continue;
      // Caller text: quoted when it can be, a literal when it holds line
      // breaks or bytes a quoted string cannot carry.
      list.Item().String(key).SP().String(*value);
    }
    list.End();
  }
  enc.end();
  return cmd;
}

util::Status Client::handleID(uint32_t) {
  auto data = readID(*dec_);
  if (!data) return util::Fail(data.error());
  // When no IDCommand is pending, the data is discarded and the response still counts as read.
  if (auto cmd = findPendingCmdByType<IDCommand>()) cmd->data_ = std::move(*data);
  return {};
}

}  // namespace imapclient
