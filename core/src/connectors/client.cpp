#include "connectors/client.hpp"

namespace tolvet::connectors {

namespace {

// The largest answer read from a connector or a sign-in service.
constexpr std::size_t kMaxBody = 16u << 20;

}  // namespace

const http::Client& client() {
  static const http::Client shared(http::Client::Options{std::chrono::seconds(600), std::nullopt, kMaxBody});
  return shared;
}

}  // namespace tolvet::connectors
