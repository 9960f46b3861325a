#pragma once

#include "rpc/member.hpp"

#include <cstdint>
#include <string>

// Settlement and save requests.
namespace tolvet::rpc {

struct Snapshot {};

struct FoundTolvet {
  std::string name;
  static constexpr auto fields() { return std::tuple{member("name", &FoundTolvet::name)}; }
};

struct RenameTolvet {
  std::int64_t tolvet_id = 0;
  std::string name;
  static constexpr auto fields() {
    return std::tuple{member("tolvet_id", &RenameTolvet::tolvet_id), member("name", &RenameTolvet::name)};
  }
};

struct SelectTolvet {
  std::int64_t tolvet_id = 0;
  static constexpr auto fields() { return std::tuple{member("tolvet_id", &SelectTolvet::tolvet_id)}; }
};

struct Save {
  std::string name;  // a label; the save file's name is made from it
  static constexpr auto fields() { return std::tuple{member("name", &Save::name)}; }
};

struct Saves {};

// A picture or clip of the village written into Downloads.
struct SaveShare {
  std::string name;
  std::string ext;   // "png", "mp4" or "webm"; judged by the dispatch
  std::string data;  // standard base64, decoded by the dispatch
  static constexpr auto fields() {
    return std::tuple{member("name", &SaveShare::name), member("ext", &SaveShare::ext),
                      member("data", &SaveShare::data)};
  }
};

struct Load {
  std::string file;  // a bare file name as `saves` lists it
  static constexpr auto fields() { return std::tuple{member("file", &Load::file)}; }
};

}  // namespace tolvet::rpc
