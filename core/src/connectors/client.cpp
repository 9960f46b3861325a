#include "connectors/client.hpp"

namespace tolvet::connectors {

namespace {

// The largest answer read from a connector or a sign-in service.
constexpr std::size_t kMaxBody = 16u << 20;

}  // namespace

const http::Client& client() {
  static const http::Client shared([] {
    http::Client::Options o;
    o.timeout = std::chrono::seconds(600);
    o.max_body = kMaxBody;
    return o;
  }());
  return shared;
}

}  // namespace tolvet::connectors
