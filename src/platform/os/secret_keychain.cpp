/*
 * Runs keychain calls as chains of asynchronous GIO and libsecret steps on one worker thread,
 * while the calling thread waits up to its deadline. run() queues begin on the worker's context,
 * begin asks for the session bus, got_bus starts the store's operation, and that operation's
 * callback settles the call and wakes the caller. Caller and worker share the Call, so a caller
 * that gave up can leave while the callbacks still use it. On destruction the calls in flight are
 * cancelled, and the thread is joined once they have settled.
 */
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <string.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "core/thread.hpp"
#include "platform/os/os_services.hpp"

namespace quelt_lib::platform::os {

namespace {

// Matched on the two attributes alone, so items that another program stored under the same
// service and account are the same items.
const SecretSchema kSchema = {
    "dev.quelt.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// agy's keyring library writes its items with no schema name, so none is matched or added.
const SecretSchema kServiceUserSchema = {
    "dev.quelt.ServiceUser",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// An object path, so the item goes to this collection whichever one is the default.
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";

enum class Op { Read, Write, Remove };

struct Call {
  Op op = Op::Read;
  KeychainLayout layout = KeychainLayout::Own;
  std::string service;
  std::string account;
  std::string secret;  // Write only; wiped once handed over
  // Cancelled by the waiting caller at its deadline, or by stop() on the worker.
  GCancellable* cancellable = g_cancellable_new();

  // Guards done and result, which the worker writes and the caller reads. The fields above are
  // filled in before the call is queued.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  KeychainResult result;

  // Runs when the last holder lets go, so the store's callbacks can still read the secret after
  // the caller has timed out.
  ~Call() {
    explicit_bzero(secret.data(), secret.size());
    g_object_unref(cancellable);
  }

  void finish(KeychainResult r) {
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      done = true;
    }
    cv.notify_all();
  }
};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The store's own words, with the secret cut out should they ever quote it.
std::string without_secret(std::string message, std::string_view secret) {
  // Lookups and removals pass an empty secret. An empty text is found at every position, so the
  // loop would never end.
  if (secret.empty()) return message;
  for (size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at)) {
    message.replace(at, secret.size(), "…");
  }
  return message;
}

// Tells an unreachable store from one that answered with a failure: nobody owns the name, the bus
// is gone, or the service could not be started. A closed connection is reported in GIO's own error
// domain, hence the separate last test.
bool means_no_service(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CLOSED;
}

// Takes ownership of the error and frees it. A cancelled call becomes Timeout, whether its
// deadline or the shutdown cancelled it.
KeychainResult from_error(GError* error, std::string_view secret) {
  KeychainResult r;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    r.status = KeychainStatus::Timeout;
    r.message = kKeychainTimedOut;
  } else if (means_no_service(error)) {
    r.status = KeychainStatus::NoService;
    r.message = kKeychainNoService;
  } else {
    r.status = KeychainStatus::Error;
    r.message = without_secret(std::string("钥匙串操作失败: ") + (error->message ? error->message : "unknown error"), secret);
  }
  g_error_free(error);
  return r;
}

KeychainResult ok(std::string value = {}) { return KeychainResult{KeychainStatus::Ok, std::move(value), {}}; }
KeychainResult absent() { return KeychainResult{KeychainStatus::Absent, {}, {}}; }

}  // namespace

// The thread, its context and the calls in flight (touched on the thread only).
struct SecretKeychain::Worker {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  std::set<std::shared_ptr<Call>> in_flight;
  // Set by stop(); from then on the settle() that empties in_flight ends the loop.
  bool stopping = false;

  // By now the thread has been joined or was never started; destroying a joinable std::thread
  // would terminate the process.
  ~Worker() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs on the worker, once for each call that begin entered. The reference must not be to the
  // set's own element, which erase destroys; Pending's copy serves.
  void settle(const std::shared_ptr<Call>& call, KeychainResult result) {
    call->finish(std::move(result));
    in_flight.erase(call);
    if (stopping && in_flight.empty()) g_main_loop_quit(loop);
  }
};

namespace {

// User data of one callback chain. It travels as a raw pointer from run() through begin and
// got_bus, and the callback that ends the chain takes it into a unique_ptr.
struct Pending {
  SecretKeychain::Worker* worker;
  std::shared_ptr<Call> call;
  GDBusConnection* bus = nullptr;  // held until the call ends, so libsecret finds the same one

  ~Pending() {
    if (bus != nullptr) g_object_unref(bus);
  }
};

void looked_up(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  gchar* value = secret_password_lookup_finish(result, &error);
  if (error != nullptr) return p->worker->settle(p->call, from_error(error, {}));
  // Null with no error set means that no item matched, so the error has to be tested first.
  if (value == nullptr) return p->worker->settle(p->call, absent());
  std::string text(value);
  // Clears the memory before freeing it, which g_free would not do.
  secret_password_free(value);
  p->worker->settle(p->call, ok(text));
  // The result carries its own copy of the text; this wipes the local one.
  explicit_bzero(text.data(), text.size());
}

void stored(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  if (!secret_password_store_finish(result, &error)) {
    // The secret goes along so that from_error can cut it out of the store's message.
    return p->worker->settle(p->call, from_error(error, p->call->secret));
  }
  p->worker->settle(p->call, ok());
}

void stored_plain(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  // Null stands for libsecret's default service, as in the secret_service_store call that ends
  // here.
  if (!secret_service_store_finish(nullptr, result, &error)) {
    return p->worker->settle(p->call, from_error(error, p->call->secret));
  }
  p->worker->settle(p->call, ok());
}

void cleared(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  gboolean removed = secret_password_clear_finish(result, &error);
  if (error != nullptr) return p->worker->settle(p->call, from_error(error, {}));
  // False without an error means that there was nothing to remove.
  p->worker->settle(p->call, removed ? ok() : absent());
}

// The store's call, once the bus is there; its callback runs on the worker's context too.
void got_bus(GObject*, GAsyncResult* result, gpointer data) {
  // Left raw on purpose: on success the pointer goes on to the store's callback, which frees it.
  auto* p = static_cast<Pending*>(data);
  GError* error = nullptr;
  p->bus = g_bus_get_finish(result, &error);
  if (p->bus == nullptr) {
    // Whatever kept us from the bus, there is no store behind it.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    // No store call follows, so the chain ends here and the Pending is freed once settle() has
    // used it.
    std::unique_ptr<Pending> owned(p);
    if (cancelled) return p->worker->settle(p->call, KeychainResult{KeychainStatus::Timeout, {}, kKeychainTimedOut});
    return p->worker->settle(p->call, KeychainResult{KeychainStatus::NoService, {}, kKeychainNoService});
  }
  Call& call = *p->call;
  // The layout picks the schema and the second attribute's name. For service "a" and account "b",
  // Own matches service=a, account=b and ServiceUser matches service=a, username=b.
  const bool own = call.layout == KeychainLayout::Own;
  const SecretSchema* schema = own ? &kSchema : &kServiceUserSchema;
  const char* accountKey = own ? "account" : "username";
  const char* service = call.service.c_str();
  const char* account = call.account.c_str();
  switch (call.op) {
    case Op::Read:
      secret_password_lookup(schema, call.cancellable, looked_up, p, "service", service, accountKey, account,
                             nullptr);
      break;
    case Op::Write: {
      if (own) {
        // For display only, as lookups go by the attributes: service "a" and account "b" give "a
        // (b)".
        const std::string label = call.service + " (" + call.account + ")";
        secret_password_store(schema, SECRET_COLLECTION_DEFAULT, label.c_str(), call.secret.c_str(),
                              call.cancellable, stored, p, "service", service, "account", account, nullptr);
        break;
      }
      // Without a schema, so that the item gets no "xdg:schema" attribute beside the two.
      const std::string label = "Password for '" + call.account + "' on '" + call.service + "'";
      // Made without free functions: the keys are literals and the values belong to the Call, so
      // dropping the table frees neither.
      GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
      g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service));
      g_hash_table_insert(attributes, const_cast<char*>("username"), const_cast<char*>(account));
      SecretValue* value = secret_value_new(call.secret.c_str(), -1, "text/plain");
      secret_service_store(nullptr, nullptr, attributes, kLoginCollection, label.c_str(), value, call.cancellable,
                           stored_plain, p);
      secret_value_unref(value);
      g_hash_table_unref(attributes);
      break;
    }
    case Op::Remove:
      secret_password_clear(schema, call.cancellable, cleared, p, "service", service, accountKey, account,
                            nullptr);
      break;
  }
}

// On the worker: the first step of the call.
gboolean begin(gpointer data) {
  auto* p = static_cast<Pending*>(data);
  // Entered before the first asynchronous step, so that stop() finds the call and can cancel it
  // from the start.
  p->worker->in_flight.insert(p->call);
  g_bus_get(G_BUS_TYPE_SESSION, p->call->cancellable, got_bus, p);
  // A true return would make the context run this again with a pointer that may be freed by then.
  return G_SOURCE_REMOVE;
}

gboolean stop(gpointer data) {
  auto* worker = static_cast<SecretKeychain::Worker*>(data);
  // Set before cancelling, so that whichever callback settles last quits the loop.
  worker->stopping = true;
  // Calls that nobody waits for any more end at once; their callbacks still come.
  for (const std::shared_ptr<Call>& call : worker->in_flight) g_cancellable_cancel(call->cancellable);
  // With nothing in flight no settle() will come, so the loop is ended here.
  if (worker->in_flight.empty()) g_main_loop_quit(worker->loop);
  return G_SOURCE_REMOVE;
}

KeychainResult run(SecretKeychain::Worker& worker, std::shared_ptr<Call> call, Deadline deadline) {
  // The store calls take C strings, so "ab\0cd" would be cut to "ab" and reach a different item.
  if (holds_nul(call->service) || holds_nul(call->account) || holds_nul(call->secret)) {
    return KeychainResult{KeychainStatus::Error, {}, kKeychainTextHoldsNul};
  }
  // Without a bus GIO would try to start one of its own; there is no store to talk to either way.
  if (session_bus_address().empty()) return KeychainResult{KeychainStatus::NoService, {}, kKeychainNoService};
  if (std::chrono::steady_clock::now() >= deadline) return KeychainResult{KeychainStatus::Timeout, {}, kKeychainTimedOut};
  // Queued, not run here, because this context is not the calling thread's. It waits in the
  // context if the loop has not started yet.
  g_main_context_invoke(worker.context, begin, new Pending{&worker, call});
  std::unique_lock lock(call->mu);
  // The predicate covers a call that finished before the wait began as well as spurious wakeups.
  if (!call->cv.wait_until(lock, deadline, [&] { return call->done; })) {
    // Hurries the callback along but undoes nothing: a write or removal that the store already
    // received may still take effect.
    g_cancellable_cancel(call->cancellable);
    return KeychainResult{KeychainStatus::Timeout, {}, kKeychainTimedOut};
  }
  return std::move(call->result);
}

// Copies the texts, because the Call can outlive the caller's strings after a timeout.
std::shared_ptr<Call> make_call(Op op, KeychainLayout layout, std::string_view service, std::string_view account,
                                std::string_view secret = {}) {
  auto call = std::make_shared<Call>();
  call->op = op;
  call->layout = layout;
  call->service = service;
  call->account = account;
  call->secret = secret;
  return call;
}

}  // namespace

SecretKeychain::SecretKeychain() = default;

SecretKeychain::~SecretKeychain() {
  if (!worker_) return;
  // Goes through the context because in_flight belongs to the worker thread. The join returns
  // after the last call has settled, and only then is the Worker freed. No other call may be
  // starting meanwhile, as run() uses the Worker without a lock.
  g_main_context_invoke(worker_->context, stop, worker_.get());
  if (worker_->thread.joinable()) worker_->thread.join();
}

KeychainResult SecretKeychain::read(std::string_view service, std::string_view account, Deadline deadline,
                                    KeychainLayout layout) {
  if (std::optional<KeychainResult> failed = start()) return *failed;
  return run(*worker_, make_call(Op::Read, layout, service, account), deadline);
}

KeychainResult SecretKeychain::write(std::string_view service, std::string_view account, std::string_view secret,
                                     Deadline deadline, KeychainLayout layout) {
  if (std::optional<KeychainResult> failed = start()) return *failed;
  return run(*worker_, make_call(Op::Write, layout, service, account, secret), deadline);
}

KeychainResult SecretKeychain::remove(std::string_view service, std::string_view account, Deadline deadline,
                                      KeychainLayout layout) {
  if (std::optional<KeychainResult> failed = start()) return *failed;
  return run(*worker_, make_call(Op::Remove, layout, service, account), deadline);
}

// Gives nullopt once the worker exists, else the failure. The lock keeps two simultaneous first
// calls from making two workers.
std::optional<KeychainResult> SecretKeychain::start() {
  std::lock_guard lock(start_mu_);
  // With a worker the stored error is empty, so returning it means success. A failed start is
  // remembered and not tried again.
  if (worker_ || start_error_) return start_error_;
  auto worker = std::make_unique<Worker>();
  Worker* raw = worker.get();
  core::Result<std::thread> thread = core::spawn_named("quelt-keychain", [raw] {
    // GIO delivers callbacks to the context that was the thread's default when the operation
    // began. Without this push they would go to the global context, which this loop does not run.
    g_main_context_push_thread_default(raw->context);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  if (!thread) {
    start_error_ = KeychainResult{KeychainStatus::Error, {}, "钥匙串线程无法启动: " + thread.error()};
    return start_error_;
  }
  worker->thread = std::move(*thread);
  // From here worker_ stays the same until destruction, so callers use it after start() without
  // the lock.
  worker_ = std::move(worker);
  return std::nullopt;
}

}  // namespace quelt_lib::platform::os
