#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace veltrix::net {

// A certificate on one of the user's tokens (a smart card, a software token)
// whose key never leaves the token: both are named by their PKCS#11
// addresses (RFC 7512).
struct TokenCertificate {
  std::string certificateUri;  // "pkcs11:token=...;id=...;type=cert"
  std::string keyUri;          // the same object's private key, "type=private"
  // What the user reads in the picker: the subject's and the issuer's common
  // names (else their one-line forms), the end of validity as "YYYY-MM-DD"
  // (UTC), and the token that holds it.
  std::string subject;
  std::string issuer;
  std::string expires;
  std::string token;
};

// The certificate chosen for a host in this session and, once the user gave
// it, the PIN of its token. The PIN lives in this process's memory only:
// never written anywhere, never logged.
struct ClientIdentity {
  TokenCertificate certificate;
  std::optional<std::string> pin;
};

// The session's choices, one per host ("files.example.com", no port): what
// the user picked when the host first asked, for the page and the
// application's own requests alike. Forgotten when the process ends.
//
// Any thread.
class ClientCertificateChoices {
 public:
  ClientCertificateChoices() = default;
  ~ClientCertificateChoices();
  ClientCertificateChoices(const ClientCertificateChoices&) = delete;
  ClientCertificateChoices& operator=(const ClientCertificateChoices&) = delete;

  std::optional<ClientIdentity> find(const std::string& host) const;
  // A new choice for `host`; the PIN given before stays when it is the same
  // certificate.
  void choose(const std::string& host, TokenCertificate certificate);
  // The PIN of the certificate chosen for `host` (nothing when none is).
  void setPin(const std::string& host, const std::string& pin);
  // The token refused the PIN: it is asked for again.
  void forgetPin(const std::string& host);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ClientIdentity> byHost_;
};

// Who asks the user: a picker of the certificates on the user's tokens and
// the PIN of the chosen one's token.
//
// Threads: called from any thread, never blocking it; each answer is called
// exactly once, on any thread, maybe long after (the user is reading the
// dialog). One picker per host at a time: questions that come meanwhile get
// the same answer. An answer of none is the user's "Cancel", or there is no
// one to ask, or no token holds a certificate.
class ClientCertificatePrompt {
 public:
  virtual ~ClientCertificatePrompt() = default;
  virtual void chooseCertificate(const std::string& host,
                                 std::function<void(std::optional<TokenCertificate>)> answer) = 0;
  // `refused`: the token did not take the PIN given last.
  virtual void askPin(const std::string& host, const TokenCertificate& certificate, bool refused,
                      std::function<void(std::optional<std::string>)> answer) = 0;
};

// What the page's view and the HTTP client share: the session's choices and
// who asks the user. `prompt` null: nothing is asked, only what was chosen
// is used.
struct ClientCertificates {
  std::shared_ptr<ClientCertificateChoices> choices;
  std::shared_ptr<ClientCertificatePrompt> prompt;
};

}  // namespace veltrix::net
