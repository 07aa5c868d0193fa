// Guards the application's own downloads from a host that signs users in
// with a certificate on a smart card: a real nginx with `ssl_verify_client
// on`, the card a SoftHSM2 token, the certificate and key used through
// OpenSSL's PKCS#11 engine. The host's request for a certificate brings the
// picker and the PIN dialog (answered here by a scripted prompt), a refused
// PIN is asked for again, "Cancel" fails the download as canceled, another
// host never gets the certificate chosen for this one, a card taken out
// fails the next download with words that say so, and the PIN reaches no log
// line.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "net/client_certificates.h"
#include "net/http_client.h"
#include "smart_card_host.h"
#include "support/log_lines.h"

namespace veltrix::net {
namespace {

using test::SmartCardHost;

// The card's certificate as the picker lists it.
TokenCertificate cardCertificate() {
  TokenCertificate certificate;
  certificate.certificateUri = "pkcs11:token=Test%20Card;id=%42%42;type=cert";
  certificate.keyUri = "pkcs11:token=Test%20Card;id=%42%42;type=private";
  certificate.subject = SmartCardHost::kSubject;
  certificate.issuer = SmartCardHost::kIssuer;
  certificate.token = SmartCardHost::kToken;
  return certificate;
}

// Answers as a user would, from a script: the certificate to pick (none:
// "Cancel") and the PINs to type, one per dialog.
class ScriptedPrompt : public ClientCertificatePrompt {
 public:
  ScriptedPrompt(std::optional<TokenCertificate> pick, std::vector<std::optional<std::string>> pins)
      : pick_(std::move(pick)), pins_(std::move(pins)) {}

  void chooseCertificate(const std::string& host, std::function<void(std::optional<TokenCertificate>)> answer) override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back("pick for " + host);
    }
    std::thread([answer = std::move(answer), pick = pick_] { answer(pick); }).detach();
  }
  void askPin(const std::string& host, const TokenCertificate& certificate, bool refused,
              std::function<void(std::optional<std::string>)> answer) override {
    std::optional<std::string> pin;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(std::string(refused ? "PIN again" : "PIN") + " of " + certificate.token + " for " + host);
      if (next_ < pins_.size()) pin = pins_[next_++];
    }
    std::thread([answer = std::move(answer), pin] { answer(pin); }).detach();
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<TokenCertificate> pick_;
  std::vector<std::optional<std::string>> pins_;
  std::size_t next_ = 0;
  std::vector<std::string> asked_;
};

class SmartCardDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SmartCardHost::unavailable()) GTEST_SKIP() << *why;
    host_.emplace();
  }

  std::unique_ptr<HttpClient> client(std::shared_ptr<ClientCertificatePrompt> prompt) {
    HttpClient::Options options;
    options.extraCaFile = host_->serverCertificate();
    options.clientCertificates = {choices_, std::move(prompt)};
    return HttpClient::create(options);
  }

  // A download into the test's folder, as the clipboard's and drag's are.
  HttpResult download(HttpClient& http, const std::string& url, const std::string& name) {
    HttpRequest request;
    request.url = url;
    request.destination = host_->folder() / name;
    auto promise = std::make_shared<std::promise<HttpResult>>();
    auto future = promise->get_future();
    http.start(request, [promise](HttpResult r) { promise->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return HttpError{HttpErrorKind::Timeout, "no answer within a minute", 0};
    }
    return future.get();
  }

  static std::string failure(const HttpResult& result) {
    if (const auto* failed = std::get_if<HttpError>(&result)) return failed->message;
    return "";
  }

  std::shared_ptr<ClientCertificateChoices> choices_ = std::make_shared<ClientCertificateChoices>();
  std::optional<SmartCardHost> host_;
};

TEST_F(SmartCardDownloadTest, HostAsksPickerAndPinGiveTheCardsCertificateAndARefusedPinIsAskedAgain) {
  test::ScopedLogLines log;
  auto prompt = std::make_shared<ScriptedPrompt>(cardCertificate(),
                                                 std::vector<std::optional<std::string>>{"000000", SmartCardHost::kPin});
  auto http = client(prompt);
  const auto first = download(*http, host_->origin() + "/report.txt", "report.txt");
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(first)) << failure(first) << host_->nginxErrors();
  EXPECT_EQ(test::readFile(host_->folder() / "report.txt"), "the quarterly report\n");
  EXPECT_TRUE(host_->servedWithCard("/report.txt"));
  const std::string host = SmartCardHost::host();
  EXPECT_EQ(prompt->asked(), (std::vector<std::string>{"pick for " + host, "PIN of Test Card for " + host,
                                                       "PIN again of Test Card for " + host}));

  // Chosen for the session: the next download asks nobody.
  const auto second = download(*http, host_->origin() + "/index.html", "index.html");
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(second)) << failure(second);
  EXPECT_EQ(prompt->asked().size(), 3u);

  // The card taken out: the next download fails and says why.
  host_->removeToken();
  const auto third = download(*http, host_->origin() + "/report.txt", "after-removal.txt");
  ASSERT_TRUE(std::holds_alternative<HttpError>(third));
  EXPECT_EQ(std::get<HttpError>(third).kind, HttpErrorKind::Tls);
  EXPECT_EQ(failure(third), host + ": the client certificate \"Alice Cardholder\" cannot be used: its smart card or "
                                   "token (Test Card) is not there");
  EXPECT_FALSE(std::filesystem::exists(host_->folder() / "after-removal.txt"));
  EXPECT_EQ(prompt->asked().size(), 3u) << "asked for a PIN although the card is gone";

  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(SmartCardHost::kPin), std::string::npos) << line;
    EXPECT_EQ(line.find("000000"), std::string::npos) << line;
  }
}

TEST_F(SmartCardDownloadTest, CancelAndAnotherHostNeverGetTheCertificate) {
  // "Cancel" at the picker fails the download as canceled, nothing written.
  {
    auto prompt = std::make_shared<ScriptedPrompt>(std::nullopt, std::vector<std::optional<std::string>>{});
    auto http = client(prompt);
    const auto result = download(*http, host_->origin() + "/report.txt", "canceled.txt");
    ASSERT_TRUE(std::holds_alternative<HttpError>(result));
    EXPECT_EQ(std::get<HttpError>(result).kind, HttpErrorKind::Cancelled);
    EXPECT_EQ(failure(result), "127.0.0.1: the client certificate was canceled");
    EXPECT_FALSE(std::filesystem::exists(host_->folder() / "canceled.txt"));
  }
  // "Cancel" at the PIN dialog as well.
  {
    auto prompt = std::make_shared<ScriptedPrompt>(cardCertificate(), std::vector<std::optional<std::string>>{std::nullopt});
    auto http = client(prompt);
    const auto result = download(*http, host_->origin() + "/report.txt", "canceled.txt");
    EXPECT_EQ(failure(result), "127.0.0.1: the client certificate was canceled");
  }
  // The card's certificate chosen (with its PIN) for this host only: the
  // same server under another name asks for a choice of its own, and a
  // cancel there sends nothing of the card.
  choices_->choose(SmartCardHost::host(), cardCertificate());
  choices_->setPin(SmartCardHost::host(), SmartCardHost::kPin);
  auto prompt = std::make_shared<ScriptedPrompt>(std::nullopt, std::vector<std::optional<std::string>>{});
  auto http = client(prompt);
  std::string other = host_->origin();
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  const auto result = download(*http, other + "/report.txt", "other.txt");
  EXPECT_EQ(failure(result), "localhost: the client certificate was canceled");
  EXPECT_EQ(prompt->asked(), (std::vector<std::string>{"pick for localhost"}));
  for (const auto& line : host_->served()) EXPECT_EQ(line.find("CN="), std::string::npos) << line;
}

}  // namespace
}  // namespace veltrix::net
