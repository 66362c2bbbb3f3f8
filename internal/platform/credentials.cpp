#include "internal/platform/credentials.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>
#include <utility>

namespace platform {

namespace {

// The generic schema other Secret Service clients use for service/user pairs.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A GCancellable cancelled when the call context ends or the store's time-out
// passes, whichever comes first: a store that waits on a prompt nobody can
// answer must not hold the caller (and the settings lock) for ever.
class Bounded {
 public:
  Bounded(const util::Ctx& ctx, std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    auto [bounded, cancel] = ctx.WithTimeout(timeout);
    ctx_ = bounded;
    cancel_ = cancel;
    GCancellable* c = cancellable_;
    sub_ = ctx_.OnDone([c] { g_cancellable_cancel(c); });
  }
  ~Bounded() {
    sub_.Reset();
    cancel_();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

  // The error of a failed call: the context's when it ended the call.
  util::Error Failure(std::string_view op, GError* err) const {
    std::string text = err ? err->message : "unknown error";
    bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (err) g_error_free(err);
    if (cancelled && ctx_.Err()) {
      return util::Error::Wrap(ctx_.Err(), fmt::format("credential store {}", op));
    }
    return util::Error::Format("credential store {}: {}", op, text);
  }

 private:
  GCancellable* cancellable_;
  util::Ctx ctx_;
  util::CancelFunc cancel_;
  util::DoneSubscription sub_;
};

// The items a search found, released with their list.
struct ItemList {
  GList* list = nullptr;
  ItemList() = default;
  explicit ItemList(GList* l) : list(l) {}
  ItemList(ItemList&& o) noexcept : list(std::exchange(o.list, nullptr)) {}
  ~ItemList() { g_list_free_full(list, g_object_unref); }
  GList* get() const { return list; }
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  util::Result<std::optional<std::string>> Get(const util::Ctx& ctx, std::string_view service,
                                               std::string_view user) override {
    Bounded b(ctx, timeout_);
    auto items = Search(b, "lookup", service, user, SECRET_SEARCH_LOAD_SECRETS);
    if (!items) return util::Fail(items.error());
    for (GList* l = items->get(); l; l = l->next) {
      SecretValue* value = secret_item_get_secret(SECRET_ITEM(l->data));
      if (!value) continue;
      gsize len = 0;
      const gchar* data = secret_value_get(value, &len);
      std::string secret(data, len);
      secret_value_unref(value);
      return std::optional<std::string>(std::move(secret));
    }
    return std::optional<std::string>();
  }

  util::Status Set(const util::Ctx& ctx, std::string_view service, std::string_view user,
                   std::string_view secret) override {
    Bounded b(ctx, timeout_);
    std::string s(service), u(user);
    std::string label = fmt::format("{} ({})", u, s);
    SecretValue* value = secret_value_new(secret.data(), gssize(secret.size()), "text/plain");
    GError* err = nullptr;
    gboolean ok = secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    b.get(), &err, "service", s.c_str(), "username", u.c_str(),
                                                    nullptr);
    secret_value_unref(value);
    if (!ok || err) return util::Fail(b.Failure("store", err));
    return {};
  }

  util::Status Delete(const util::Ctx& ctx, std::string_view service, std::string_view user) override {
    Bounded b(ctx, timeout_);
    auto items = Search(b, "clear", service, user, SECRET_SEARCH_NONE);
    if (!items) return util::Fail(items.error());
    for (GList* l = items->get(); l; l = l->next) {
      GError* err = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), b.get(), &err)) return util::Fail(b.Failure("clear", err));
    }
    return {};
  }

 private:
  // Every entry with the two names, unlocked where the store lets us. The
  // plain lookup calls report an entry whose unlock prompt could not be
  // shown (no display, dismissed) as missing: the caller would go on
  // without the secret, so a match left locked is an error here.
  static util::Result<ItemList> Search(const Bounded& b, std::string_view op, std::string_view service,
                                       std::string_view user, int extraFlags) {
    std::string s(service), u(user);
    GHashTable* attrs = secret_attributes_build(&kSchema, "service", s.c_str(), "username", u.c_str(), nullptr);
    GError* err = nullptr;
    auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extraFlags);
    ItemList items(secret_service_search_sync(nullptr, &kSchema, attrs, flags, b.get(), &err));
    g_hash_table_unref(attrs);
    if (err) return util::Fail(b.Failure(op, err));
    for (GList* l = items.get(); l; l = l->next) {
      if (secret_item_get_locked(SECRET_ITEM(l->data))) {
        return util::Failf("credential store {}: the keyring is locked", op);
      }
    }
    return items;
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<CredentialStore> NewSecretServiceStore(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceStore>(timeout);
}

}  // namespace platform
