/*
 * Reads, stores and removes secrets in the session's Secret Service through libsecret's
 * synchronous calls, and lets another keyring take its place for a while. Each operation builds an
 * attribute table from the item's service and account, makes one libsecret call and hands whatever
 * that returns to an owning pointer, so early returns release it. The replacement is a
 * process-wide pointer that keyring() consults on every call, so a reference obtained earlier is
 * not redirected.
 */
#include "desktop/keyring.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>

namespace tolvet::platform {
namespace {

// Items carry two attributes, as generic passwords do: the service and the account.
const SecretSchema kSchema = {
    "org.tolvet.GenericPassword",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    // libsecret's reserved members, unused.
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The table only borrows the strings of `id`, which outlives every call below.
Attributes attributes_of(const KeyringItemId& id) {
  // Without destroy functions the table frees neither keys nor values when it is released, which
  // suits borrowed strings.
  Attributes t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(id.service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(id.account.c_str()));
  return t;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// The session's Secret Service through libsecret. Holds no state: libsecret keeps the
// connection to the service.
class SecretServiceKeyring final : public Keyring {
 public:
  bool read(const KeyringItemId& id, std::string& data) override {
    data.clear();
    Attributes attrs = attributes_of(id);
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_password_lookupv_binary_sync(&kSchema, attrs.get(), nullptr, &raw));
    ErrorPtr error(raw);
    // A missing item comes back as null with no error, and a failed call sets the error. Both give
    // false, with `data` already cleared above.
    if (error || !value) return false;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    if (!bytes) return false;
    // The length is passed explicitly, so data holding zero bytes is copied whole.
    data.assign(bytes, length);
    return true;
  }

  bool exists(const KeyringItemId& id) override {
    Attributes attrs = attributes_of(id);
    GError* raw = nullptr;
    // Without the flags that load secrets or unlock, the search returns items only, so a locked
    // item can be found without prompting the user.
    GList* found = secret_password_searchv_sync(&kSchema, attrs.get(), SECRET_SEARCH_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    bool any = found != nullptr;
    // Each found item carries a reference that must be dropped along with the list. An empty list
    // is a null pointer, which this call accepts.
    g_list_free_full(found, g_object_unref);
    return !error && any;
  }

  std::optional<KeyringRefusal> store(const KeyringItemId& id, std::string_view label,
                                      std::string_view data) override {
    Attributes attrs = attributes_of(id);
    // A string_view need not end in a zero byte, but libsecret takes the label as a C string.
    std::string label_text(label);
    // The value is copied into libsecret's own memory, which it wipes when released.
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
    GError* raw = nullptr;
    gboolean ok = secret_password_storev_binary_sync(&kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                     label_text.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (ok && !error) return std::nullopt;
    KeyringRefusal refusal;
    if (error) {
      refusal.status = error->code;
      refusal.message = error->message ? error->message : "";
    } else {
      // libsecret can answer false without an error, and -1 keeps the status non-zero for that
      // case too.
      refusal.status = -1;
      refusal.message = "the secret service did not keep the item";
    }
    return refusal;
  }

  void erase(const KeyringItemId& id) override {
    Attributes attrs = attributes_of(id);
    GError* raw = nullptr;
    secret_password_clearv_sync(&kSchema, attrs.get(), nullptr, &raw);
    ErrorPtr error(raw);
  }
};

// Null means the session's own keyring. The pointer is borrowed, so a replacement must outlive the
// ScopedKeyring that installed it.
std::atomic<Keyring*> g_replacement{nullptr};

}  // namespace

Keyring& keyring() {
  if (Keyring* r = g_replacement.load()) return *r;
  static SecretServiceKeyring session;
  return session;
}

// The exchange hands back the keyring that was in place, so nested replacements unwind correctly
// if destroyed in reverse order.
ScopedKeyring::ScopedKeyring(Keyring& replacement) : previous_(g_replacement.exchange(&replacement)) {}

ScopedKeyring::~ScopedKeyring() { g_replacement.store(previous_); }

}  // namespace tolvet::platform
