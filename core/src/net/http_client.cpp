#include "net/http_client.hpp"

#include "net/close_on_exec.hpp"
#include "net/socket_check.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <mutex>

namespace tolvet::http {

namespace {

constexpr int kStoppedCode = 0x5709;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void global_init() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) throw Error("couldn't start the HTTP client", {curl_easy_strerror(rc)});
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return {};
  std::string out(v);
  curl_free(v);
  return out;
}

// The address as errors may show it: scheme, host and port, never a path, query or login.
std::string origin_of(CURLU* u) {
  std::string port = url_part(u, CURLUPART_PORT);
  std::string out = url_part(u, CURLUPART_SCHEME) + "://" + url_part(u, CURLUPART_HOST);
  if (!port.empty()) out += ":" + port;
  return out;
}

bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "::1" || lower(host) == "localhost";
}

struct SlistDeleter {
  void operator()(curl_slist* l) const {
    // Header lines may hold keys: wipe them before they are freed.
    for (curl_slist* p = l; p; p = p->next)
      if (p->data) OPENSSL_cleanse(p->data, std::char_traits<char>::length(p->data));
    curl_slist_free_all(l);
  }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) throw Error("couldn't build the request headers");
  list.release();
  list.reset(next);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The state of one exchange, seen by libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const Stream* stream = nullptr;
  std::size_t max_body = 0;
  std::size_t received = 0;
  Response response;
  bool head_seen = false;
  bool streaming = false;
  bool reader_done = false;  // the stream reader asked to stop
  bool too_large = false;
  std::atomic<bool> stop{false};
  const std::function<bool(const std::string&)>* reachable = nullptr;
  std::string refused;  // an address the reachability test turned down

  void begin_body() {
    if (head_seen) return;
    head_seen = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (stream && stream->wants_stream) streaming = stream->wants_stream(response);
    response.streamed = streaming;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one): only the last one's headers count.
    t->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.push_back({lower(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->stop.load()) return 0;
  t->begin_body();
  t->received += len;
  if (t->received > t->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->streaming) {
    if (!t->stream->on_chunk(std::string_view(data, len))) {
      t->reader_done = true;
      return 0;
    }
    return len;
  }
  t->response.body.append(data, len);
  return len;
}

// Opens a close-on-exec socket, with a reachability test only to an address it accepts.
curl_socket_t on_open(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->reachable) return open_socket(*addr);
  return open_checked_socket(*addr, *t->reachable, &t->refused);
}

// The prefix followed by the secret, built without leaving an unwiped copy behind.
Secret prefixed(std::string_view prefix, const Secret& value) {
  std::string text;
  text.reserve(prefix.size() + value.size());
  text.append(prefix).append(value.expose());
  Secret out(text);
  OPENSSL_cleanse(text.data(), text.size());
  return out;
}

}  // namespace

Secret bearer(const Secret& key) { return prefixed("Bearer ", key); }

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& h : headers) {
    if (h.name != want) continue;
    for (unsigned char c : h.value)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return h.value;
  }
  return std::nullopt;
}

// The libcurl pair one exchange runs on. The multi handle keeps its connections after the
// exchange, so a pair taken again reuses an open connection (and its TLS session) to the same host.
struct Handles {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
};

struct Client::Shared {
  static constexpr std::size_t kIdleKept = 8;

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<Handles> idle;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  Handles take() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        Handles h = std::move(idle.back());
        idle.pop_back();
        curl_easy_reset(h.easy.get());
        return h;
      }
    }
    // A multi handle comes with a pair of local sockets to wake its poll, which libcurl makes without
    // close-on-exec: they are marked here, before any process can start with them.
    Handles h{std::unique_ptr<CURL, EasyDeleter>(curl_easy_init()),
              std::unique_ptr<CURLM, MultiDeleter>(making_close_on_exec([] { return curl_multi_init(); }))};
    if (!h.easy || !h.multi) throw Error("couldn't build the request");
    return h;
  }

  void give(Handles h) {
    std::lock_guard lock(pool_mu);
    if (idle.size() < kIdleKept) idle.push_back(std::move(h));
  }
};

namespace {

// Lends a pair for one exchange and gives it back, detached from the multi handle, afterwards.
class Lease {
 public:
  explicit Lease(Client::Shared& shared) : shared_(shared), h_(shared.take()) {}
  ~Lease() {
    if (added_) curl_multi_remove_handle(h_.multi.get(), h_.easy.get());
    shared_.give(std::move(h_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  CURL* easy() const { return h_.easy.get(); }
  CURLM* multi() const { return h_.multi.get(); }
  bool add() { return added_ = curl_multi_add_handle(multi(), easy()) == CURLM_OK; }
  void remove() {
    if (added_) curl_multi_remove_handle(multi(), easy());
    added_ = false;
  }

 private:
  Client::Shared& shared_;
  Handles h_;
  bool added_ = false;
};

}  // namespace

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : options_(options), shared_(std::make_unique<Shared>()) {
  global_init();
  shared_->share = curl_share_init();
  if (!shared_->share) throw Error("couldn't start the HTTP client");
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
  if (!shared_) return;
  shared_->idle.clear();  // the easy handles use the share: they go first
  if (shared_->share) curl_share_cleanup(shared_->share);
}

Response Client::send(const Request& req) const { return send(req, Stream{}); }

Response Client::send(const Request& req, const Stream& stream) const {
  Url url(curl_url());
  if (!url) throw Error("couldn't build the request");
  if (curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK)
    throw Error("that isn't a web address an answer can come from");
  const std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME));
  const std::string host = url_part(url.get(), CURLUPART_HOST);
  const std::string origin = origin_of(url.get());
  if (scheme != "http" && scheme != "https") throw Error(fmt::format("{} isn't an http or https address", origin));
  if (!req.secret_headers.empty() && scheme != "https" && !loopback_host(host))
    throw Error(fmt::format("won't send a key over plain http to {}; use an https address", host));

  Lease lease(*shared_);
  Transfer t;
  t.easy = lease.easy();
  t.stream = &stream;
  t.max_body = options_.max_body;

  Slist headers;
  for (const auto& h : req.headers) append(headers, h.name + ": " + h.value);
  for (const auto& [name, value] : req.secret_headers) {
    append(headers, prefixed(name + ": ", value).expose());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  append(headers, "Expect:");

  char errbuf[CURL_ERROR_SIZE] = {};
  const auto timeout = req.timeout.value_or(options_.timeout);
  CURL* c = lease.easy();
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(timeout, options_.connect_timeout.value_or(timeout)).count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  if (options_.reachable) {
    t.reachable = &options_.reachable;
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  }
  curl_blob ca{};
  if (!options_.ca_pem.empty()) {
    ca.data = const_cast<char*>(options_.ca_pem.data());
    ca.len = options_.ca_pem.size();
    ca.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  }
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (!lease.add()) throw Error("couldn't build the request");
  CURLcode result = CURLE_OK;
  {
    CURLM* m = lease.multi();
    std::stop_callback on_stop(req.stop, [&t, m] {
      t.stop.store(true);
      curl_multi_wakeup(m);
    });
    for (bool first = true;; first = false) {
      int running = 0;
      // A name lookup starts in the first step, with a pair of local sockets libcurl makes without
      // close-on-exec and keeps until the lookup ends: that step is watched for it.
      CURLMcode mc = first ? making_close_on_exec([&] { return curl_multi_perform(m, &running); })
                           : curl_multi_perform(m, &running);
      if (mc != CURLM_OK) throw Error(fmt::format("couldn't reach {}", origin), {curl_multi_strerror(mc)});
      if (t.stop.load()) break;
      if (running == 0) break;
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) throw Error(fmt::format("couldn't reach {}", origin), {curl_multi_strerror(mc)});
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
    lease.remove();
  }

  if (t.stop.load()) throw stopped_error(fmt::format("the request to {} was stopped", origin));
  if (t.too_large)
    throw Error(fmt::format("the answer from {} is larger than {} bytes", origin, options_.max_body));
  if (result != CURLE_OK && !(t.reader_done && result == CURLE_WRITE_ERROR)) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (!t.refused.empty())
      throw Error(fmt::format("couldn't reach {}", origin), {t.refused + " is not a public address"});
    if (result == CURLE_OPERATION_TIMEDOUT)
      throw Error(fmt::format("{} didn't answer within {} seconds", origin, timeout.count() / 1000.0), {detail});
    if (t.head_seen || result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR)
      throw Error(fmt::format("the answer from {} broke off", origin), {detail});
    throw Error(fmt::format("couldn't reach {}", origin), {detail});
  }
  t.begin_body();
  return std::move(t.response);
}

bool is_stopped(const Error& e) { return e.code() == kStoppedCode; }
Error stopped_error(std::string message) { return Error(std::move(message), {}, kStoppedCode); }

std::string trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

bool secure_or_loopback(std::string_view url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = lower(url_part(u.get(), CURLUPART_SCHEME));
  if (scheme == "https") return true;
  return scheme == "http" && loopback_host(url_part(u.get(), CURLUPART_HOST));
}

}  // namespace tolvet::http
