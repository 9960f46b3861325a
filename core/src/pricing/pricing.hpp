#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::pricing {

// The price of one model in US dollars per million tokens.
struct Price {
  double input = 0;
  double output = 0;
  bool operator==(const Price&) const = default;
};

// The settings' price overrides: model id to price, ordered by id.
using Prices = std::map<std::string, Price, std::less<>>;

// One model the model picker suggests.
struct ModelInfo {
  std::string id;
  std::string provider;
  Price price;
  std::string note;
};

// The token counts of one model call, each 0 where the provider reports none.
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
};

// The price of a model: an override with exactly its id; for "claude-code:" ids the price of the
// API model they follow (overrides included); nothing for "ollama:" ids; the built-in table;
// otherwise 1.0 / 4.0.
Price price_for(std::string_view model, const Prices& overrides);

// The cost of one call in US dollars: input, cache writes (at 1.25 times the input price), cache
// reads (at the model's cache-read factor) and output. "claude-haiku-5-5" without an override
// costs five times as much when its whole input side is above 100000 tokens.
double cost(std::string_view model, const Usage& usage, const Prices& overrides);

// The suggested models, in the picker's order, priced with the overrides.
std::vector<ModelInfo> known_models(const Prices& overrides);

// JSON forms: {"input", "output"} and {"id", "provider", "price", "note"}.
template <typename J>
void to_json(J& j, const Price& p) {
  j = J::object();
  j["input"] = p.input;
  j["output"] = p.output;
}

template <typename J>
void to_json(J& j, const ModelInfo& m) {
  j = J::object();
  j["id"] = m.id;
  j["provider"] = m.provider;
  j["price"] = m.price;
  j["note"] = m.note;
}

}  // namespace tolvet::pricing
