// The HTTP endpoint over cpp-httplib. Requests are outside input: a query value becomes a
// path only through ParseCallsQuery's checks, and the token is compared, never logged or
// handed back. Each connection carries one request, which must arrive whole within a few
// seconds, and one address holds only a few of the threads that answer.
#include "server/monitor/http_endpoint.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>

#include "platform/net.h"
#include "platform/text.h"
#include "server/monitor/calls_search.h"
#include "server/monitor/month_costs.h"
#include "server/monitor/page_assets.h"
#include "server/monitor/sign_in.h"
#include "server/monitor/status_text.h"

namespace pelmora {
namespace {

constexpr char kSessionCookie[] = "pelmora_session";
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char kTextType[] = "text/plain; charset=utf-8";
constexpr wchar_t kRefusedLine[] =
    L"HTTP %s: %d wrong tokens within a minute; sign-in from that address refused for %d s\r\n";
// Threads that answer requests. A request takes a thread only once it is read whole, or for
// at most kRequestDeadline while it comes in, and one address may hold kMostPerAddress of
// them: a slow visitor leaves the rest to the operator.
constexpr size_t kThreads = 32;
// A browser opens at most six connections to one server; a little more for a script beside it.
constexpr int kMostPerAddress = 8;
// The request line, the headers and the body must all have come this long after a thread
// took the connection.
constexpr std::chrono::milliseconds kRequestDeadline{5000};
// How long one send may wait for the visitor to take the answer.
constexpr int kSendTimeoutMs = 5000;
// Connections the system may hold before they are accepted.
constexpr int kListenQueue = 128;
// A stopping server looks this often whether a reading thread should give up.
constexpr int kStopCheckMs = 200;
// A login form and query texts are small; anything larger is refused unread.
constexpr size_t kMostRequestBody = 4096;

const PageAsset* FindAsset(std::string_view path) {
  for (const PageAsset& asset : PageAssets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

// The value of cookie `name` in a Cookie header, or empty.
std::string_view CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return {};
}

const std::string* Param(const httplib::Request& request, const char* name, std::string* holder) {
  if (!request.has_param(name)) return nullptr;
  *holder = request.get_param_value(name);
  return holder;
}

void JsonError(httplib::Response& response, int status, std::string_view error) {
  std::string json = "{\"error\":";
  AppendJsonString(&json, error);
  json.push_back('}');
  response.status = status;
  response.set_content(json, kJsonType);
}

intptr_t HandleOf(socket_t sock) { return static_cast<intptr_t>(sock); }

// A connection's socket read against a deadline for the whole request, not for each read
// alone: a visitor that sends a byte now and then is cut off all the same.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(socket_t sock, const platform::SocketAddress& peer,
                 std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stopping)
      : sock_(sock), peer_(peer), deadline_(deadline), stopping_(stopping) {}

  bool is_readable() const override { return used_ < filled_ || WaitToRead(); }
  bool is_writable() const override {
    return platform::WaitToSend(HandleOf(sock_), kSendTimeoutMs);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (used_ == filled_) {
      if (!WaitToRead()) return -1;
      const ssize_t n =
          httplib::detail::read_socket(sock_, buffer_, sizeof buffer_, CPPHTTPLIB_RECV_FLAGS);
      if (n <= 0) return n;
      used_ = 0;
      filled_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, filled_ - used_);
    std::memcpy(ptr, buffer_ + used_, n);
    used_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return httplib::detail::send_socket(sock_, ptr, std::min<size_t>(size, INT_MAX),
                                        CPPHTTPLIB_SEND_FLAGS);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = platform::AddressText(peer_.address);
    port = peer_.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::SocketAddress local;
    if (!platform::StreamLocal(HandleOf(sock_), &local)) return;
    ip = platform::AddressText(local.address);
    port = local.port;
  }
  socket_t socket() const override { return sock_; }

 private:
  bool WaitToRead() const {
    while (!stopping_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline_ - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      if (platform::WaitToReceive(HandleOf(sock_),
                                  static_cast<int>(std::min<long long>(left, kStopCheckMs)))) {
        return true;
      }
    }
    return false;
  }

  const socket_t sock_;
  const platform::SocketAddress peer_;
  const std::chrono::steady_clock::time_point deadline_;
  const std::atomic<bool>& stopping_;
  // The line reader asks for one byte at a time; the socket is read in blocks.
  char buffer_[4096];
  size_t used_ = 0;
  size_t filled_ = 0;
};

// cpp-httplib's server with the request deadline and the cap per address.
class GuardedServer final : public httplib::Server {
 public:
  // Readers give up at once from now on; then stop() ends the accepting.
  void BeginStop() { stopping_ = true; }
  // After a bind: cpp-httplib listens with a queue of five, which a burst of connections
  // overflows, and a connection refused there waits a second or more to try again.
  void LengthenListenQueue() { platform::LengthenListenQueue(HandleOf(svr_sock_), kListenQueue); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    platform::SocketAddress peer;
    bool served = false;
    if (!platform::StreamPeer(HandleOf(sock), &peer)) {
      // Gone already, or not IPv4: nothing to answer.
    } else if (!Admit(peer.address)) {
      // Said only when it can go at once; the connection ends either way.
      constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      if (platform::WaitToSend(HandleOf(sock), 0)) {
        httplib::detail::send_socket(sock, kBusy.data(), kBusy.size(), CPPHTTPLIB_SEND_FLAGS);
      }
    } else {
      DeadlineStream stream(sock, peer, std::chrono::steady_clock::now() + kRequestDeadline,
                            stopping_);
      bool closed = false;
      served = process_request(stream, /*close_connection=*/true, closed, nullptr);
      Leave(peer.address);
    }
    httplib::detail::close_socket(sock);
    return served;
  }

  bool Admit(uint32_t address) {
    std::lock_guard lock(mutex_);
    int& open = open_[address];
    if (open >= kMostPerAddress) {
      if (open == 0) open_.erase(address);
      return false;
    }
    ++open;
    return true;
  }

  void Leave(uint32_t address) {
    std::lock_guard lock(mutex_);
    if (--open_[address] <= 0) open_.erase(address);
  }

  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  // Connections being served, by peer address: never more entries than threads.
  std::map<uint32_t, int> open_;  // guarded by mutex_
};

}  // namespace

struct HttpEndpoint::Impl {
  RecordStore& store;
  Counters& counters;
  std::mutex& storage_lock;
  bool encrypted;
  std::optional<std::string> token;
  SignInLimiter limiter;
  Sessions sessions;
  MonthCostsCache month_costs;
  GuardedServer server;

  Impl(RecordStore& s, Counters& c, std::mutex& l, bool e, std::optional<std::string> t)
      : store(s), counters(c), storage_lock(l), encrypted(e), token(std::move(t)) {}

  platform::Seconds Now() const { return store.clock().Now(); }

  // When `address` may not try a token now: answers 429 and says when it may.
  bool Refused(const httplib::Request& request, httplib::Response& response, bool for_form) {
    const platform::Seconds wait = limiter.RetryAfter(request.remote_addr, Now());
    if (wait <= 0) return false;
    response.status = 429;
    response.set_header("Retry-After", std::to_string(wait));
    if (for_form) {
      const std::string seconds = std::to_string(wait);
      // The form's answer is shown as it is: both languages of the page.
      response.set_content("令牌错误次数过多，请 " + seconds + " 秒后再试。\r\n" +
                               "Too many wrong tokens from this address; try again in " + seconds +
                               " s.\r\n",
                           kTextType);
    } else {
      JsonError(response, 429, "too many wrong tokens; try again later");
    }
    return true;
  }

  // A wrong token from the request's address; the event log hears once when that refuses it.
  void CountFailure(const httplib::Request& request) {
    const platform::Seconds now = Now();
    if (!limiter.CountFailure(request.remote_addr, now)) return;
    const platform::Seconds wait = limiter.RetryAfter(request.remote_addr, now);
    std::lock_guard lock(storage_lock);
    store.StoreText(kRefusedLine, {platform::AnsiToWide(request.remote_addr),
                                   SignInLimiter::kMostFailures, static_cast<int>(wait)});
  }

  // Whether the request may see what needs the token; otherwise the answer is set.
  bool Allowed(const httplib::Request& request, httplib::Response& response) {
    if (!token.has_value()) return true;
    // A session value is random and long: presenting a stale one is no guess at the token.
    if (sessions.Valid(CookieValue(request.get_header_value("Cookie"), kSessionCookie), Now())) {
      return true;
    }
    const std::string authorization = request.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (std::string_view(authorization).starts_with(kBearer)) {
      if (Refused(request, response, false)) return false;
      if (SameSecret(std::string_view(authorization).substr(kBearer.size()), *token)) return true;
      CountFailure(request);
    }
    if (request.path == "/" && request.method == "GET") {
      response.set_redirect("/login", 303);
    } else {
      JsonError(response, 401, "login required");
    }
    return false;
  }

  void SignIn(const httplib::Request& request, httplib::Response& response) {
    if (Refused(request, response, true)) return;
    const std::string presented =
        request.has_param("token") ? request.get_param_value("token") : std::string();
    if (!token.has_value() || !SameSecret(presented, *token)) {
      if (token.has_value()) CountFailure(request);
      response.set_redirect("/login?failed=1", 303);
      return;
    }
    const std::string session = sessions.Open(Now());
    if (session.empty()) {
      JsonError(response, 500, "no session: the system's random source failed");
      return;
    }
    response.set_header("Set-Cookie",
                        std::string(kSessionCookie) + "=" + session + "; Path=/; Max-Age=" +
                            std::to_string(Sessions::kLifetime) + "; HttpOnly; SameSite=Strict");
    response.set_redirect("/", 303);
  }

  StatusContext Context() const {
    StatusContext context;
    context.channel = encrypted ? Channel::kEncrypted : Channel::kPlain;
    context.now = Now();
    return context;
  }

  void ServeAsset(std::string_view path, httplib::Response& response) const {
    const PageAsset* asset = FindAsset(path);
    if (asset == nullptr) {
      response.status = 404;
      return;
    }
    response.set_content(std::string(asset->body), std::string(asset->content_type).c_str());
  }

  void Routes() {
    // No page of ours is shown in another site's frame, runs a script from elsewhere or is
    // taken for another type than it says.
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"},
                                {"Content-Security-Policy",
                                 "default-src 'self'; img-src 'self' data:; "
                                 "frame-ancestors 'none'; form-action 'self'"}});
    server.set_payload_max_length(kMostRequestBody);
    server.set_write_timeout(kSendTimeoutMs / 1000, 0);
    server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };

    // Everything but the login form and the page's style and script (which hold no data)
    // needs the token, when there is one.
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          if (request.path == "/login" || request.path == "/page.css" ||
              request.path == "/page.js" || Allowed(request, response)) {
            return httplib::Server::HandlerResponse::Unhandled;
          }
          return httplib::Server::HandlerResponse::Handled;
        });

    server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
      ServeAsset("/", response);
    });
    server.Get("/page.css", [this](const httplib::Request&, httplib::Response& response) {
      ServeAsset("/page.css", response);
    });
    server.Get("/page.js", [this](const httplib::Request&, httplib::Response& response) {
      ServeAsset("/page.js", response);
    });
    server.Get("/login", [this](const httplib::Request&, httplib::Response& response) {
      ServeAsset("/login", response);
    });
    server.Post("/login", [this](const httplib::Request& request, httplib::Response& response) {
      SignIn(request, response);
    });
    server.Get("/api/status", [this](const httplib::Request&, httplib::Response& response) {
      const StatusContext context = Context();
      response.set_content(StatusJson(counters.Snapshot(context.now), context), kJsonType);
    });
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
      const StatusContext context = Context();
      response.set_content(MetricsText(counters.Snapshot(context.now), context), kMetricsType);
    });
    server.Get("/api/calls", [this](const httplib::Request& request, httplib::Response& response) {
      std::string date, number, device, page, error;
      CallsQuery query;
      if (!ParseCallsQuery(Param(request, "date", &date), Param(request, "number", &number),
                           Param(request, "device", &device), Param(request, "page", &page), Now(),
                           &query, &error)) {
        JsonError(response, 400, error);
        return;
      }
      response.set_content(SearchCalls(store, encrypted, query), kJsonType);
    });
    server.Get("/api/costs", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(month_costs.Get(store, encrypted, Now()), kJsonType);
    });
    server.Get("/api/rate", [this](const httplib::Request& request, httplib::Response& response) {
      std::string number, seconds, error;
      RateQuery query;
      if (!ParseRateQuery(Param(request, "number", &number), Param(request, "seconds", &seconds),
                          &query, &error)) {
        JsonError(response, 400, error);
        return;
      }
      // The tariff and tele.ini as they are now: an edit shows at the next question.
      const billing::CallRater rater(store.files(), store.exe_folder(), store.settings().AreaCode);
      response.set_content(RateJson(rater, query, Now()), kJsonType);
    });
  }
};

HttpEndpoint::HttpEndpoint(RecordStore& store, Counters& counters, std::mutex& storage_lock,
                           bool encrypted, std::optional<std::string> token)
    : impl_(std::make_unique<Impl>(store, counters, storage_lock, encrypted, std::move(token))) {
  impl_->Routes();
}

HttpEndpoint::~HttpEndpoint() { Stop(); }

bool HttpEndpoint::Start(const std::string& host, int port) {
  if (!impl_->server.bind_to_port(host.c_str(), port)) return false;
  impl_->server.LengthenListenQueue();
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  WaitUntilListening();
  return true;
}

int HttpEndpoint::StartOnAnyPort(const std::string& host) {
  const int port = impl_->server.bind_to_any_port(host.c_str());
  if (port < 0) return -1;
  impl_->server.LengthenListenQueue();
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  WaitUntilListening();
  return port;
}

void HttpEndpoint::WaitUntilListening() {
  // cpp-httplib's stop() does nothing before its accepting loop has begun, and that loop
  // would then run for ever: a Stop right after Start must find it running.
  for (int waited = 0; waited < 5000 && !impl_->server.is_running(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void HttpEndpoint::Stop() {
  if (!thread_.joinable()) return;
  impl_->server.BeginStop();
  impl_->server.stop();
  thread_.join();
}

bool HttpEndpoint::SameToken(std::string_view presented, std::string_view token) {
  return SameSecret(presented, token);
}

}  // namespace pelmora
