#pragma once

// A browser's push service on 127.0.0.1 over TLS, with a certificate made for the test (give
// `cert_pem` to the sender as the certificates it trusts). Every subscription made here has its
// own P-256 key and auth secret; each delivery is decrypted by RFC 8291 with them and its VAPID
// token (RFC 8292) checked. Stops itself when dropped.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
}

namespace tolvet::testing {

// A subscription as the browser hands it over: endpoint and URL-safe base64 keys.
struct FakeSubscription {
  std::string endpoint;
  std::string p256dh;
  std::string auth;
};

// One message as the service received it.
struct PushDelivery {
  std::string name;                            // the subscription's name
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::optional<std::string> plaintext;  // the decrypted record, its 0x02 delimiter included
  bool vapid_ok = false;                 // the token verifies with the key it names
  std::string vapid_key;                 // "k=" of the Authorization header
  std::string audience;                  // "aud" of the token's claims
  std::string subject;                   // "sub"
  long long expires = 0;                 // "exp"
};

class FakePushService {
 public:
  FakePushService();
  ~FakePushService();
  FakePushService(const FakePushService&) = delete;
  FakePushService& operator=(const FakePushService&) = delete;

  // The certificate the service presents (PEM), valid for 127.0.0.1.
  const std::string& cert_pem() const { return cert_pem_; }
  // "https://127.0.0.1:<port>".
  std::string origin() const;

  // A new subscription named `name`; its endpoint is the origin followed by "/push/<name>".
  FakeSubscription subscribe(const std::string& name);
  // The next delivery to `name` answers this status and body (default: 201 with no body).
  void script(const std::string& name, int status, std::string body = {});

  std::vector<PushDelivery> deliveries() const;
  // Waits until `n` messages have arrived or the time is up; whether they have.
  bool wait_for(std::size_t n, std::chrono::milliseconds most) const;

 private:
  struct Keys {
    std::string ua_private;
    std::string auth;
  };
  struct Reply {
    int status;
    std::string body;
  };

  std::string cert_pem_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Keys> keys_;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::vector<PushDelivery> deliveries_;
};

// The receiving browser's side of RFC 8291: the record's plaintext (payload and delimiter), none
// when the body does not decrypt with the subscription's private key and auth secret.
std::optional<std::string> push_decrypt(const std::string& body, const std::string& ua_private,
                                        const std::string& auth);

}  // namespace tolvet::testing
