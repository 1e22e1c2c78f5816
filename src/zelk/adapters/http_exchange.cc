/*
 * Runs one HTTP exchange through a libcurl that is loaded at run time. The function table is
 * resolved once per process; each request then gets its own handles, configure() sets them up, and
 * a loop drives the transfer until the reader has its body, something fails or the deadline
 * passes. curl's callbacks share one Transfer, which carries the plan, the reader and the first
 * refusal. curl keeps pointers into the plan and the Transfer, so both must outlive the handles.
 */
#include "zelk/adapters/http_exchange.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "zelk/adapters/http_text.h"
#include "zelk/base/digest.h"

namespace zelk::adapters {
namespace {

// The libcurl functions the exchange calls, and nothing else.
struct CurlLibrary {
  // decltype takes the signatures from curl's header without referring to the symbols, so the
  // program does not have to link against libcurl.
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  // A variadic function: the compiler does not convert arguments to the type an option expects, so
  // numeric options must be passed as long or curl_off_t, hence 0L and the casts in configure().
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
};

// `functions` may be used only while `error` is empty; after a failure some of its pointers can
// still be null.
struct LoadedCurl {
  CurlLibrary functions;
  std::string error;  // empty when loaded
};

template <typename F>
bool resolve(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

const LoadedCurl& loaded_curl() {
  static LoadedCurl loaded;
  // Concurrent first callers wait for the one that loads. A failure is kept too: later calls
  // return the same error and do not try again.
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_NOW brings unresolved symbols to light here and not in the middle of a request;
    // RTLD_LOCAL keeps curl's symbols out of later lookups. The handle is not closed on any path,
    // as the stored pointers depend on the library staying loaded.
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      loaded.error = why != nullptr ? why : "libcurl.so.4 could not be loaded";
      return;
    }
    CurlLibrary& f = loaded.functions;
    // Stops at the first name that is missing.
    const bool all = resolve(handle, "curl_global_init", f.global_init) &&
                     resolve(handle, "curl_easy_init", f.easy_init) &&
                     resolve(handle, "curl_easy_setopt", f.easy_setopt) &&
                     resolve(handle, "curl_easy_cleanup", f.easy_cleanup) &&
                     resolve(handle, "curl_slist_append", f.slist_append) &&
                     resolve(handle, "curl_slist_free_all", f.slist_free_all) &&
                     resolve(handle, "curl_multi_init", f.multi_init) &&
                     resolve(handle, "curl_multi_add_handle", f.multi_add_handle) &&
                     resolve(handle, "curl_multi_remove_handle", f.multi_remove_handle) &&
                     resolve(handle, "curl_multi_perform", f.multi_perform) &&
                     resolve(handle, "curl_multi_poll", f.multi_poll) &&
                     resolve(handle, "curl_multi_info_read", f.multi_info_read) &&
                     resolve(handle, "curl_multi_cleanup", f.multi_cleanup);
    if (!all) {
      loaded.error = "libcurl.so.4 lacks a function the transport needs";
      return;
    }
    // libcurl's TLS shares the cryptography library the program started
    // without digest names; certificate checks need them.
    base::load_certificate_digest_names();
    // Global set-up has to come before the first easy handle, and the once flag keeps it to a
    // single call.
    if (f.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) loaded.error = "libcurl failed to initialise";
  });
  return loaded;
}

// Owns what one exchange allocates in libcurl.
class CurlHandles {
 public:
  explicit CurlHandles(const CurlLibrary& curl) : curl_(curl) {}
  // A copy would free the same handles and lists twice.
  CurlHandles(const CurlHandles&) = delete;
  CurlHandles& operator=(const CurlHandles&) = delete;
  // The easy handle must leave the multi handle before either is destroyed. The lists go last
  // because curl uses the caller's lists and does not copy them. The null checks and `added` let
  // any early return clean up a half-built exchange.
  ~CurlHandles() {
    if (multi != nullptr && easy != nullptr && added) curl_.multi_remove_handle(multi, easy);
    if (multi != nullptr) curl_.multi_cleanup(multi);
    if (easy != nullptr) curl_.easy_cleanup(easy);
    if (headers != nullptr) curl_.slist_free_all(headers);
    if (pinned != nullptr) curl_.slist_free_all(pinned);
  }

  // curl returns null on failure and leaves the old list as it was, so `list` changes only on
  // success and the destructor can still free what was built. The text is copied, which is why
  // callers may pass a temporary.
  bool append(curl_slist*& list, const std::string& line) {
    curl_slist* next = curl_.slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Set only after multi_add_handle succeeds; the destructor relies on it.
  bool added = false;
  curl_slist* headers = nullptr;
  curl_slist* pinned = nullptr;

 private:
  const CurlLibrary& curl_;
};

// The user pointer of the header, body and socket callbacks.
struct Transfer {
  const ExchangePlan* plan = nullptr;
  ResponseReader reader;
  std::optional<RuntimeHttpError> failure;
};

// Hands what curl delivers to the reader; a refusal stops the transfer.
template <std::expected<void, RuntimeHttpError> (ResponseReader::*Read)(std::string_view)>
size_t feed_reader(char* data, size_t size, size_t count, void* user) {
  // The reader method is a template argument, so each use is a plain function with the signature
  // curl expects from a callback.
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // Once a refusal is recorded nothing more reaches the reader, and the first error is the one
  // reported.
  if (t->failure) return 0;
  auto read = (t->reader.*Read)(std::string_view(data, length));
  if (!read) {
    t->failure = read.error();
    // Returning a count other than the length offered makes curl abort the transfer.
    return 0;
  }
  return length;
}

// Every socket the exchange opens passes here: close-on-exec, so no child
// inherits it, and, under the guard, only towards a public address.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto* t = static_cast<const Transfer*>(user);
  if (t->plan->guard_connections && purpose == CURLSOCKTYPE_IPCXN) {
    auto ip = ip_from_sockaddr(&address->addr);
    if (!ip || is_non_public_ip(*ip)) return CURL_SOCKET_BAD;
  }
  // On failure socket() returns -1, which is also CURL_SOCKET_BAD.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool carries(const ExchangePlan& plan, std::string_view name) {
  return std::any_of(plan.headers.begin(), plan.headers.end(),
                     [&](const HeaderField& field) { return ascii_iequals(field.name, name); });
}

// The header lines curl sends. curl would add a form content type to a body
// and Expect to large ones; a line "Name:" removes its own field, so those
// go unless the caller sent them. An empty value is written "Name;".
bool build_header_list(const ExchangePlan& plan, CurlHandles& handles) {
  for (const auto& field : plan.headers) {
    const std::string line = field.value.empty() ? field.name + ";" : field.name + ": " + field.value;
    if (!handles.append(handles.headers, line)) return false;
  }
  if (!carries(plan, "expect") && !handles.append(handles.headers, "Expect:")) return false;
  if (*plan.body && !carries(plan, "content-type") && !handles.append(handles.headers, "Content-Type:")) return false;
  return true;
}

// Never returns less than 1: curl reads a timeout of 0 as no limit, and a zero wait would make the
// poll loop spin. With 0.4 ms left the cast gives 0 and the result is 1; a deadline already past
// gives 1 too.
long remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<long>(1, static_cast<long>(left.count()));
}

// Returns false as soon as a list cannot be built or an option is refused; the caller reports that
// as a request that could not be built.
bool configure(const CurlLibrary& curl, const ExchangePlan& plan, CurlHandles& handles, Transfer& transfer) {
  CURL* e = handles.easy;
  // The list must be complete before CURLOPT_HTTPHEADER takes its head, which is null until the
  // first append.
  if (!build_header_list(plan, handles)) return false;
  for (const auto& entry : plan.pinned_addresses) {
    if (!handles.append(handles.pinned, entry)) return false;
  }
  const std::string method(runtime_http_method_name(plan.method));
  // An option this libcurl does not know fails the chain, so a request never goes out with a
  // setting left unapplied. Redirects are not followed: a 302 comes back as the answer. PATH_AS_IS
  // keeps "/../" in the path as the plan wrote it, and SUPPRESS_CONNECT_HEADERS keeps a proxy's
  // CONNECT reply away from the reader.
  bool ok = curl.easy_setopt(e, CURLOPT_URL, plan.url.c_str()) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            // The proxy is chosen by the transport; an empty one stops curl reading the environment.
            curl.easy_setopt(e, CURLOPT_PROXY, plan.proxy ? plan.proxy->c_str() : "") == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            // Content-Length is read, checked and enforced by ResponseReader.
            curl.easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, remaining_ms(plan.deadline)) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(plan.connect_timeout.count())) ==
                CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_HTTPHEADER, handles.headers) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_OPENSOCKETDATA, &transfer) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &feed_reader<&ResponseReader::on_header_line>) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &feed_reader<&ResponseReader::on_body>) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
            curl.easy_setopt(e, CURLOPT_BUFFERSIZE, 131072L) == CURLE_OK;
  if (ok && handles.pinned != nullptr) ok = curl.easy_setopt(e, CURLOPT_RESOLVE, handles.pinned) == CURLE_OK;
  if (!ok) return false;
  // The size is given explicitly because curl would otherwise measure the body up to its first
  // zero byte. POSTFIELDS is not copied, so the plan's body must stay in place for the whole
  // transfer. It also implies POST, which CUSTOMREQUEST then replaces with the plan's method.
  if (const auto& body = *plan.body) {
    ok = curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())) == CURLE_OK &&
         curl.easy_setopt(e, CURLOPT_POSTFIELDS, body->data()) == CURLE_OK &&
         curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
  } else if (plan.method == RuntimeHttpMethod::kGet) {
    ok = curl.easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    // Without a body, this changes only the method word that curl sends.
    ok = curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
  }
  return ok;
}

}  // namespace

// Lets a caller find out that the library is unusable before any request; the result is the cached
// one that requests use.
std::expected<void, std::string> load_http_client_library() {
  const LoadedCurl& loaded = loaded_curl();
  if (!loaded.error.empty()) return std::unexpected(loaded.error);
  return {};
}

std::expected<RuntimeHttpResponse, RuntimeHttpError> perform_runtime_http_request(const ExchangePlan& plan) {
  const LoadedCurl& loaded = loaded_curl();
  if (!loaded.error.empty()) return std::unexpected(RuntimeHttpError::transport_failed(loaded.error));
  const CurlLibrary& curl = loaded.functions;

  // Declared before the handles so that it is destroyed after them, as curl holds its address
  // until clean-up.
  Transfer transfer;
  transfer.plan = &plan;
  CurlHandles handles(curl);
  handles.easy = curl.easy_init();
  handles.multi = curl.multi_init();
  // Null handles and a failed set-up share one exit; the destructor copes with whichever parts
  // exist.
  if (handles.easy == nullptr || handles.multi == nullptr || !configure(curl, plan, handles, transfer)) {
    return std::unexpected(RuntimeHttpError::request_not_built(plan.display_url));
  }
  if (curl.multi_add_handle(handles.multi, handles.easy) != CURLM_OK) return std::unexpected(RuntimeHttpError::request_not_built(plan.display_url));
  handles.added = true;

  // The multi interface lets the exchange stop as soon as a declared body is
  // complete, on a connection the server may keep open.
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool timed_out = false;
  while (true) {
    int running = 0;
    if (curl.multi_perform(handles.multi, &running) != CURLM_OK) return std::unexpected(RuntimeHttpError::request_not_sent(plan.display_url));
    // Checked straight after perform, since the callbacks that set these run inside it. Leaving
    // here abandons a transfer curl may still consider open; the destructor detaches it.
    if (transfer.failure || transfer.reader.body_complete()) break;
    int queued = 0;
    while (CURLMsg* message = curl.multi_info_read(handles.multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished = true;
        // Copied out because the message belongs to curl and does not outlive the handle's
        // removal.
        result = message->data.result;
      }
    }
    // If nothing is running and no completion message came, `finished` stays false and the code
    // below returns an error unless the body is complete.
    if (finished || running == 0) break;
    if (std::chrono::steady_clock::now() >= plan.deadline) {
      timed_out = true;
      break;
    }
    // Wakes on socket activity or after at most a second: 250 ms before the deadline it waits up
    // to 250, five seconds before it waits 1000 and loops.
    const int wait_ms = static_cast<int>(std::min<long>(remaining_ms(plan.deadline), 1000));
    if (curl.multi_poll(handles.multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      return std::unexpected(RuntimeHttpError::request_not_sent(plan.display_url));
    }
  }

  // Comes before curl's own result, which would show only that a callback aborted the transfer and
  // not why.
  if (transfer.failure) return std::unexpected(*transfer.failure);
  ResponseReader& reader = transfer.reader;
  // A complete body counts as success whatever curl reports.
  if (reader.body_complete()) return RuntimeHttpResponse{reader.status(), reader.take_body_text()};
  if (finished && result == CURLE_OK && reader.head_complete() && !timed_out) {
    // The connection ended the body; short of a declared length it is cut off.
    if (reader.expected_length()) return std::unexpected(RuntimeHttpError::body_not_read());
    return RuntimeHttpResponse{reader.status(), reader.take_body_text()};
  }
  // A status line and headers arrived, so the request was sent; a timeout or broken connection
  // from here on is a failure to read the body.
  if (reader.head_complete()) return std::unexpected(RuntimeHttpError::body_not_read());
  // curl rejected the URL or its scheme itself, so this is reported as a request that could not be
  // formed. What remains, such as failed name resolution, TLS, a refused socket or a timeout
  // before the head, counts as not sent.
  if (finished && (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL)) {
    return std::unexpected(RuntimeHttpError::request_not_built(plan.display_url));
  }
  return std::unexpected(RuntimeHttpError::request_not_sent(plan.display_url));
}

}  // namespace zelk::adapters
