#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <memory>

namespace platform {
namespace {

// No schema name is required when matching: items are told apart by service
// and account alone, as every tool that stores them agrees on.
const SecretSchema schema = {
    "org.quoronline.generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr size_t message_limit = 1023;
const char* const not_found_message = "no secret item matches the service and account";

struct gobject_release {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct value_release {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct table_release {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct item_list_release {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using service_ptr = std::unique_ptr<SecretService, gobject_release>;
using value_ptr = std::unique_ptr<SecretValue, value_release>;
using table_ptr = std::unique_ptr<GHashTable, table_release>;
using item_list_ptr = std::unique_ptr<GList, item_list_release>;

// Cuts text to the message limit without splitting a UTF-8 sequence.
std::string bounded_message(std::string text) {
  if (text.size() <= message_limit) return text;
  size_t end = message_limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Takes and frees error.
secret_status failure(GError* error) {
  secret_status status;
  status.message = bounded_message(error && error->message ? error->message : "secret service failure");
  if (error) g_error_free(error);
  return status;
}

secret_status failure(const char* message) {
  secret_status status;
  status.message = message;
  return status;
}

secret_status success() {
  secret_status status;
  status.ok = true;
  return status;
}

table_ptr attributes_of(const std::string& service, const std::string& account) {
  table_ptr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
  return table;
}

// The items of service and account, with their secrets when load is set.
// On failure the list is empty and status holds why.
item_list_ptr search(SecretService* connection, const std::string& service, const std::string& account, bool load,
                     secret_status& status) {
  const int flags = SECRET_SEARCH_UNLOCK | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GError* error = nullptr;
  table_ptr attributes = attributes_of(service, account);
  item_list_ptr items(secret_service_search_sync(connection, &schema, attributes.get(),
                                                 static_cast<SecretSearchFlags>(flags), nullptr, &error));
  if (error) {
    status = failure(error);
    return {};
  }
  status = items ? success() : failure(not_found_message);
  return items;
}

service_ptr connect(secret_status& status) {
  GError* error = nullptr;
  service_ptr connection(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!connection) status = failure(error);
  else if (error) g_error_free(error);
  return connection;
}

SecretItem* first_item(const item_list_ptr& items) { return SECRET_ITEM(items.get()->data); }

}  // namespace

secret_status find_secret(const std::string& service, const std::string& account, std::string* data) {
  if (data) data->clear();
  secret_status status;
  service_ptr connection = connect(status);
  if (!connection) return status;
  item_list_ptr items = search(connection.get(), service, account, data != nullptr, status);
  if (!items || !data) return status;
  value_ptr value(secret_item_get_secret(first_item(items)));
  if (!value) return failure("the secret of the item could not be read");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  data->assign(bytes, length);
  return status;
}

secret_status store_secret(const std::string& service, const std::string& account, const std::string& data) {
  secret_status status;
  service_ptr connection = connect(status);
  if (!connection) return status;
  value_ptr value(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
  GError* error = nullptr;
  item_list_ptr items = search(connection.get(), service, account, false, status);
  if (items) {
    if (!secret_item_set_secret_sync(first_item(items), value.get(), nullptr, &error)) return failure(error);
    return success();
  }
  table_ptr attributes = attributes_of(service, account);
  if (!secret_service_store_sync(connection.get(), &schema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 account.c_str(), value.get(), nullptr, &error))
    return failure(error);
  return success();
}

secret_status delete_secret(const std::string& service, const std::string& account) {
  secret_status status;
  service_ptr connection = connect(status);
  if (!connection) return status;
  item_list_ptr items = search(connection.get(), service, account, false, status);
  if (!items) return status;
  GError* error = nullptr;
  if (!secret_item_delete_sync(first_item(items), nullptr, &error)) return failure(error);
  return success();
}

}  // namespace platform
