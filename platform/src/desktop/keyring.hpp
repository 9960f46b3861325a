#pragma once

// The desktop keyring (the session's Secret Service, through libsecret): generic-password items,
// read, kept and removed by service and account.

#include <optional>
#include <string>
#include <string_view>

namespace tolvet::platform {

// Where one generic-password item lives: its service and its account.
struct KeyringItemId {
  std::string service;
  std::string account;
};

// Why the keyring refused to keep an item: its status code (non-zero) and its own message.
struct KeyringRefusal {
  int status = 0;
  std::string message;
};

// The desktop keyring's generic-password items, found by service and account. Every call is
// synchronous. Implementations never log or keep the data they are handed.
class Keyring {
 public:
  virtual ~Keyring() = default;

  // Copies the item's data into `data` (the caller wipes it). False when there is no such item or
  // the keyring cannot be asked; `data` is then left empty.
  virtual bool read(const KeyringItemId& id, std::string& data) = 0;

  // Whether an item exists, found by its attributes alone (its data is never loaded).
  virtual bool exists(const KeyringItemId& id) = 0;

  // Keeps `data` under `id` with the given label, replacing an item with the same service and
  // account in one step, so the old data is lost only once the new data is kept.
  virtual std::optional<KeyringRefusal> store(const KeyringItemId& id, std::string_view label,
                                              std::string_view data) = 0;

  // Deletes every item with this service and account. Failures are ignored.
  virtual void erase(const KeyringItemId& id) = 0;
};

// The keyring in use: the Secret Service of the session (libsecret), or the one a `ScopedKeyring`
// put in its place.
Keyring& keyring();

// Puts another keyring in place of the session's for the life of the object (tests).
class ScopedKeyring {
 public:
  explicit ScopedKeyring(Keyring& replacement);
  ~ScopedKeyring();
  ScopedKeyring(const ScopedKeyring&) = delete;
  ScopedKeyring& operator=(const ScopedKeyring&) = delete;

 private:
  Keyring* previous_;
};

}  // namespace tolvet::platform
