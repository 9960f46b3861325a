#pragma once

#include "assets.hpp"

#include <map>
#include <string>

namespace tolvet::testing {

// Brotli-compresses one file as the build's generator does.
std::string brotli(const std::string& plain);

// An asset table over files held in memory (web path to plain bytes), compressed like the stored one.
app::AssetTable memory_assets(const std::map<std::string, std::string>& files);

}  // namespace tolvet::testing
