// The error kinds through which failures reach the page. Each record keeps
// the error that caused it and reports exactly that error's message. They
// travel as util::Error values: the record is attached to the error and
// found again with err.As<types::FolderError>() (or As<ErrorRecord>() for
// whichever kind it is); the cause stays reachable through the chain.
#pragma once

#include "internal/types/json.h"
#include "internal/types/names.h"
#include "internal/types/settings.h"
#include "core/error.h"

namespace types {

struct ErrorRecord : util::ErrorDetail {
  // The record's own JSON form (the cause of a failed bridge call).
  virtual JSON RecordJSON() const = 0;
};

struct InternalError : ErrorRecord {
  util::Error Err;         // "error": written as its message
  bool IsNetwork = false;  // "isNetwork"
  // The server refused the account's credentials (util::Tag::Refused): the
  // user has to enter new ones, no retry helps.
  bool CredentialsRefused = false;  // "credentialsRefused"

  const std::string& Message() const { return Err.Message(); }
  // The record as an error value: Err's message, Err as its cause.
  util::Error AsError() const;
  JSON RecordJSON() const override;
};
constexpr auto JSONFields(std::type_identity<InternalError>) {
  using namespace jsonfield;
  return Fields_("InternalError", F("error", &InternalError::Err), F("isNetwork", &InternalError::IsNetwork),
                 F("credentialsRefused", &InternalError::CredentialsRefused));
}

// An InternalError with the account name, its fields inline in JSON.
struct AccountError : InternalError {
  ::types::AccountName AccountName;

  util::Error AsError() const;
  JSON RecordJSON() const override;
};
constexpr auto JSONFields(std::type_identity<AccountError>) {
  using namespace jsonfield;
  return Fields_("AccountError", F("error", &AccountError::Err), F("isNetwork", &AccountError::IsNetwork),
                 F("credentialsRefused", &AccountError::CredentialsRefused), F("accountName", &AccountError::AccountName));
}

// An AccountError with the folder name, its fields inline in JSON.
struct FolderError : AccountError {
  ::types::FolderName FolderName;

  util::Error AsError() const;
  JSON RecordJSON() const override;
};
constexpr auto JSONFields(std::type_identity<FolderError>) {
  using namespace jsonfield;
  return Fields_("FolderError", F("error", &FolderError::Err), F("isNetwork", &FolderError::IsNetwork),
                 F("credentialsRefused", &FolderError::CredentialsRefused), F("accountName", &FolderError::AccountName),
                 F("folderName", &FolderError::FolderName));
}

// An account test's failure with the settings as far as they were found.
struct AccountSettingsError : ErrorRecord {
  util::Error Err;
  AccountSettings Settings;

  const std::string& Message() const { return Err.Message(); }
  util::Error AsError() const;
  JSON RecordJSON() const override;
};
constexpr auto JSONFields(std::type_identity<AccountSettingsError>) {
  using namespace jsonfield;
  return Fields_("AccountSettingsError", F("error", &AccountSettingsError::Err),
                 F("settings", &AccountSettingsError::Settings));
}

// Classifies err and keeps it as Err. IsNetwork is set when err or a cause
// carries one of the network errno values (ENETDOWN, ENETUNREACH, ENETRESET,
// ECONNABORTED, ECONNRESET, ENOBUFS, ETIMEDOUT, ECONNREFUSED, EHOSTDOWN,
// EHOSTUNREACH), is tagged Network or Timeout (the networking layer's
// failures and time-outs, HTTP/2 stream errors included), or is tagged Eof
// (the stream ended early). CredentialsRefused is set when a link is tagged
// util::Tag::Refused. Each link of the chain is logged at trace level
// through the context fallback logger ("Unwrapped error stack").
InternalError makeInternalError(const util::Error& err);

// No error gives no error; otherwise the record as an error value.
util::Error WrapInternalError(const util::Error& err);
util::Error WrapAccountError(const AccountName& account, const util::Error& err);
util::Error WrapFolderError(const AccountName& account, const FolderName& folder, const util::Error& err);

}  // namespace types
