// The targets reached through libcurl: HTTPS (or HTTP) POST for the webhook, SMTP with
// STARTTLS (or SMTPS) for mail. Certificates are always checked, against the system's store
// and the ALERTCA file besides.
#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "server/alert/sender.h"

namespace pelmora::alert {
namespace {

constexpr long kConnectSeconds = 10;
constexpr long kTransferSeconds = 30;
// A webhook's answer is small; more than this is not read.
constexpr size_t kMostAnswer = 64 * 1024;

struct Call {
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Call() {
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
  }
};

size_t KeepAnswer(char* data, size_t size, size_t count, void* answer) {
  auto* text = static_cast<std::string*>(answer);
  const size_t bytes = size * count;
  if (text->size() < kMostAnswer) text->append(data, std::min(bytes, kMostAnswer - text->size()));
  return bytes;
}

int Progress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(cancelled))() ? 1 : 0;
}

struct Upload {
  const std::string* text;
  size_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* source) {
  auto* upload = static_cast<Upload*>(source);
  const size_t n = std::min(size * count, upload->text->size() - upload->offset);
  std::memcpy(buffer, upload->text->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

void Common(Call& call, const std::string& url, const std::string& ca_file,
            const std::function<bool()>& cancelled) {
  curl_easy_setopt(call.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(call.curl, CURLOPT_ERRORBUFFER, call.error);
  curl_easy_setopt(call.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(call.curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(call.curl, CURLOPT_TIMEOUT, kTransferSeconds);
  curl_easy_setopt(call.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(call.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The extra file is read besides the system's folder of certificates, which stays.
  if (!ca_file.empty()) curl_easy_setopt(call.curl, CURLOPT_CAINFO, ca_file.c_str());
#ifdef _WIN32
  // Windows asks for the revocation of every certificate in the chain; the CA of an office's
  // own mail server often publishes no list, and a check that cannot be made would refuse
  // it. A certificate that is listed as revoked is still refused.
  curl_easy_setopt(call.curl, CURLOPT_SSL_OPTIONS,
                   static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
  curl_easy_setopt(call.curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(call.curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(call.curl, CURLOPT_XFERINFODATA, &cancelled);
}

// The reason of a failed call, with curl's own words where it has them.
std::string Reason(const Call& call, CURLcode code) {
  return call.error[0] != '\0' ? call.error : curl_easy_strerror(code);
}

// The robots answer 200 with an error number of their own in the body: errcode (WeCom,
// DingTalk) or code (Feishu), 0 for success.
bool AnswerReportsError(const std::string& answer, std::string* error) {
  for (const char* key : {"\"errcode\":", "\"code\":"}) {
    const size_t at = answer.find(key);
    if (at == std::string::npos) continue;
    size_t i = at + std::strlen(key);
    while (i < answer.size() && answer[i] == ' ') ++i;
    if (i < answer.size() && answer[i] == '-') ++i;
    bool nonzero = false, digits = false;
    for (; i < answer.size() && answer[i] >= '0' && answer[i] <= '9'; ++i) {
      digits = true;
      nonzero = nonzero || answer[i] != '0';
    }
    if (digits && nonzero) {
      *error = "the target answered " + answer.substr(0, 200);
      return true;
    }
  }
  return false;
}

class CurlTransport : public Transport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  bool Post(const std::string& url, const std::string& json, const std::string& ca_file,
            const std::function<bool()>& cancelled, std::string* error) override {
    Call call;
    if (call.curl == nullptr) return Failed("libcurl could not start", error);
    Common(call, url, ca_file, cancelled);
    curl_easy_setopt(call.curl, CURLOPT_PROTOCOLS_STR, "http,https");
    call.list = curl_slist_append(call.list, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(call.curl, CURLOPT_HTTPHEADER, call.list);
    curl_easy_setopt(call.curl, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(call.curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
    std::string answer;
    curl_easy_setopt(call.curl, CURLOPT_WRITEFUNCTION, KeepAnswer);
    curl_easy_setopt(call.curl, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(call.curl);
    if (code != CURLE_OK) return Failed(Reason(call, code), error);
    long status = 0;
    curl_easy_getinfo(call.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return Failed("HTTP status " + std::to_string(status), error);
    return !AnswerReportsError(answer, error);
  }

  bool SendMail(const std::string& url, const std::string& from, const std::vector<std::string>& to,
                const std::string& text, const std::string& ca_file,
                const std::function<bool()>& cancelled, std::string* error) override {
    Call call;
    if (call.curl == nullptr) return Failed("libcurl could not start", error);
    Common(call, url, ca_file, cancelled);
    curl_easy_setopt(call.curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // smtp:// goes on only after STARTTLS: the password never crosses the network in clear.
    curl_easy_setopt(call.curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    const std::string mail_from = "<" + from + ">";
    curl_easy_setopt(call.curl, CURLOPT_MAIL_FROM, mail_from.c_str());
    for (const std::string& address : to) {
      call.list = curl_slist_append(call.list, ("<" + address + ">").c_str());
    }
    curl_easy_setopt(call.curl, CURLOPT_MAIL_RCPT, call.list);
    Upload upload{&text};
    curl_easy_setopt(call.curl, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(call.curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(call.curl, CURLOPT_UPLOAD, 1L);
    const CURLcode code = curl_easy_perform(call.curl);
    if (code != CURLE_OK) return Failed(Reason(call, code), error);
    return true;
  }

 private:
  static bool Failed(const std::string& reason, std::string* error) {
    *error = reason;
    return false;
  }
};

}  // namespace

std::unique_ptr<Transport> MakeCurlTransport() { return std::make_unique<CurlTransport>(); }

}  // namespace pelmora::alert
