// The HTTP endpoint over cpp-httplib. Requests are outside input: a query value becomes a
// path only through ParseCallsQuery's checks, and the token is compared, never logged.
#include "server/monitor/http_endpoint.h"

#include <httplib.h>

#include "server/monitor/calls_search.h"
#include "server/monitor/page_assets.h"
#include "server/monitor/status_text.h"

namespace pelmora {
namespace {

constexpr char kCookieName[] = "pelmora_token";
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr char kMetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
// Two threads answer requests: one operator's page and a scraper at a time are the load,
// and the receive loop keeps the processor.
constexpr size_t kThreads = 2;
// A login form and query texts are small; anything larger is refused unread.
constexpr size_t kMostRequestBody = 4096;
constexpr time_t kReadTimeoutSeconds = 5;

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

}  // namespace

struct HttpEndpoint::Impl {
  RecordStore& store;
  Counters& counters;
  bool encrypted;
  std::optional<std::string> token;
  httplib::Server server;

  Impl(RecordStore& s, Counters& c, bool e, std::optional<std::string> t)
      : store(s), counters(c), encrypted(e), token(std::move(t)) {}

  bool Allowed(const httplib::Request& request) const {
    if (!token.has_value()) return true;
    const std::string authorization = request.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (std::string_view(authorization).starts_with(kBearer) &&
        SameToken(std::string_view(authorization).substr(kBearer.size()), *token)) {
      return true;
    }
    return SameToken(CookieValue(request.get_header_value("Cookie"), kCookieName), *token);
  }

  StatusContext Context() const {
    StatusContext context;
    context.channel = encrypted ? Channel::kEncrypted : Channel::kPlain;
    context.now = store.clock().Now();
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
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };

    // Everything but the login form and the page's style and script (which hold no data)
    // needs the token, when there is one.
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          if (request.path == "/login" || request.path == "/page.css" ||
              request.path == "/page.js" || Allowed(request)) {
            return httplib::Server::HandlerResponse::Unhandled;
          }
          if (request.path == "/" && request.method == "GET") {
            response.set_redirect("/login", 303);
          } else {
            response.status = 401;
            response.set_content("{\"error\":\"login required\"}", kJsonType);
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
      const std::string presented =
          request.has_param("token") ? request.get_param_value("token") : std::string();
      if (!token.has_value() || !SameToken(presented, *token)) {
        response.set_redirect("/login?failed=1", 303);
        return;
      }
      response.set_header("Set-Cookie", std::string(kCookieName) + "=" + *token +
                                            "; Path=/; HttpOnly; SameSite=Strict");
      response.set_redirect("/", 303);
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
                           Param(request, "device", &device), Param(request, "page", &page),
                           store.clock().Now(), &query, &error)) {
        std::string json = "{\"error\":";
        AppendJsonString(&json, error);
        json.push_back('}');
        response.status = 400;
        response.set_content(json, kJsonType);
        return;
      }
      response.set_content(SearchCalls(store, encrypted, query), kJsonType);
    });
  }
};

HttpEndpoint::HttpEndpoint(RecordStore& store, Counters& counters, bool encrypted,
                           std::optional<std::string> token)
    : impl_(std::make_unique<Impl>(store, counters, encrypted, std::move(token))) {
  impl_->Routes();
}

HttpEndpoint::~HttpEndpoint() { Stop(); }

bool HttpEndpoint::Start(const std::string& host, int port) {
  if (!impl_->server.bind_to_port(host.c_str(), port)) return false;
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  return true;
}

int HttpEndpoint::StartOnAnyPort(const std::string& host) {
  const int port = impl_->server.bind_to_any_port(host.c_str());
  if (port < 0) return -1;
  thread_ = std::thread([this] { impl_->server.listen_after_bind(); });
  return port;
}

void HttpEndpoint::Stop() {
  if (!thread_.joinable()) return;
  impl_->server.stop();
  thread_.join();
}

bool HttpEndpoint::SameToken(std::string_view presented, std::string_view token) {
  // Every byte of the longer text is looked at, whatever differs first.
  const size_t length = std::max(presented.size(), token.size());
  unsigned char difference = presented.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char a = i < presented.size() ? presented[i] : 0;
    const unsigned char b = i < token.size() ? token[i] : 0;
    difference |= a ^ b;
  }
  return difference == 0 && !token.empty();
}

}  // namespace pelmora
