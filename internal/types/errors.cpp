/*
 * Builds the records that carry a failure to the page and turns them back into error values.
 * makeInternalError logs each link of the error's cause chain and classifies the error as a
 * network failure and as refused credentials; the Wrap functions add account and folder names on
 * top of that classification. Each AsError keeps the original message and error as cause and
 * attaches a copy of the record as detail, so callers find it again with As<...>(). RecordJSON
 * encodes the record through its field list.
 */
#include "internal/types/errors.h"

#include <cerrno>
#include <memory>

#include "core/log.h"

namespace types {

namespace {

// Only these errno values count as network failures; EACCES, for example, does not.
bool IsNetworkErrno(int e) {
  switch (e) {
    case ENETDOWN: case ENETUNREACH: case ENETRESET: case ECONNABORTED: case ECONNRESET:
    case ENOBUFS: case ETIMEDOUT: case ECONNREFUSED: case EHOSTDOWN: case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

// A network errno or any of the Network, Timeout or Eof tags makes the error a network one.
bool IsNetwork(const util::Error& err) {
  if (IsNetworkErrno(err.Errno())) return true;
  return err.Has(util::Tag::Network) || err.Has(util::Tag::Timeout) || err.Has(util::Tag::Eof);
}

template <class Record>
util::Error Attach(const util::Error& err, const Record& rec) {
  // Message, Cause and Root stay those of err, so wrapping adds no text; make_shared copies rec,
  // so the record lives as long as the error.
  return util::Error::WithCause(err.Message(), err).WithDetail(std::make_shared<Record>(rec));
}

}  // namespace

util::Error InternalError::AsError() const { return Attach(Err, *this); }
util::Error AccountError::AsError() const { return Attach(Err, *this); }
util::Error FolderError::AsError() const { return Attach(Err, *this); }
util::Error AccountSettingsError::AsError() const { return Attach(Err, *this); }

JSON InternalError::RecordJSON() const { return ToJSON(*this); }
JSON AccountError::RecordJSON() const { return ToJSON(*this); }
JSON FolderError::RecordJSON() const { return ToJSON(*this); }
JSON AccountSettingsError::RecordJSON() const { return ToJSON(*this); }

InternalError makeInternalError(const util::Error& err) {
  const util::Logger& log = util::ContextFallbackLogger();
  for (util::Error link = err; link; link = link.Cause()) {
    log.Trace().Err(link).Msg("Unwrapped error stack");
  }
  InternalError rec;
  rec.Err = err;
  rec.IsNetwork = IsNetwork(err);
  rec.CredentialsRefused = err.Has(util::Tag::Refused);
  return rec;
}

util::Error WrapInternalError(const util::Error& err) {
  if (!err) return {};
  return makeInternalError(err).AsError();
}

util::Error WrapAccountError(const AccountName& account, const util::Error& err) {
  if (!err) return {};
  AccountError rec;
  // Assigning through the base reference fills Err, IsNetwork and CredentialsRefused in one step,
  // leaving only the names to set.
  static_cast<InternalError&>(rec) = makeInternalError(err);
  rec.AccountName = account;
  return rec.AsError();
}

util::Error WrapFolderError(const AccountName& account, const FolderName& folder, const util::Error& err) {
  if (!err) return {};
  FolderError rec;
  static_cast<InternalError&>(rec) = makeInternalError(err);
  rec.AccountName = account;
  rec.FolderName = folder;
  return rec.AsError();
}

}  // namespace types
