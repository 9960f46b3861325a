#pragma once

// Sets (or, given null, removes) an environment variable for the life of the object.

#include <cstdlib>
#include <optional>
#include <string>

struct Env {
  const char* name;
  std::optional<std::string> old;
  Env(const char* n, const char* v) : name(n) {
    if (const char* o = std::getenv(n)) old = o;
    if (v) ::setenv(n, v, 1); else ::unsetenv(n);
  }
  ~Env() {
    if (old) ::setenv(name, old->c_str(), 1); else ::unsetenv(name);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
};
