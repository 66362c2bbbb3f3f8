// The command kinds whose completion changes the session, shared by
// client.cpp, auth.cpp and starttls.cpp: the reader tells them apart when
// their tagged reply arrives.
#pragma once

#include <memory>

#include "imap/imapclient/client.h"

namespace imapclient {

class loginCommand : public Command {
  void onCompleted(Client& c, const util::Error& outcome) override;
};

class authenticateCommand : public Command {
  void onCompleted(Client& c, const util::Error& outcome) override;
};

class unauthenticateCommand : public Command {
  void onCompleted(Client& c, const util::Error& outcome) override;
};

class startTLSCommand : public Command {
 public:
  net::TLSConfig tlsConfig;
  OneShot upgradeDone;
  std::shared_ptr<net::TLSConn> tlsConn;  // set by the upgrade
  util::Error upgradeErr;
};

}  // namespace imapclient
