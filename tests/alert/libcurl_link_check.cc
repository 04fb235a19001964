// Proves that the cross-built libcurl links statically into a Windows program and speaks TLS
// through Schannel: posts a small alert over HTTPS to a server on the loopback address and
// checks the server's certificate against a CA file, with peer and host verification on.
// Built and run under Wine by scripts/build-libcurl-mingw.sh --check.
//
// Usage: libcurl_link_check HOST PORT CA_FILE accepted|refused
//   HOST      the name the certificate must carry; it is resolved to 127.0.0.1 here, never
//             looked up
//   CA_FILE   the PEM file of the CAs to trust (CURLOPT_CAINFO), or "-" for Windows' own
//             certificate store
//   accepted  the POST must succeed with status 200 and the server must echo the body back
//   refused   the connection must fail because the server's certificate is not trusted, or
//             does not name HOST
// Exit status 0 when the outcome is the one named, 1 otherwise, 2 on bad arguments.
// Compiled with -DCURL_STATICLIB, as every user of the static library must be.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

size_t append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[4], "accepted") != 0 && std::strcmp(argv[4], "refused"))) {
    std::fprintf(stderr, "usage: %s HOST PORT CA_FILE accepted|refused\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const std::string port = argv[2];
  const std::string ca_file = argv[3];
  const bool expect_accepted = std::strcmp(argv[4], "accepted") == 0;

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "curl_global_init failed\n");
    return 1;
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("%s\n", curl_version());
  const bool schannel = info->ssl_version && std::strstr(info->ssl_version, "Schannel");
  if (!schannel) std::printf("TLS is not Schannel's\n");

  CURL* curl = curl_easy_init();
  const std::string url = "https://" + host + ":" + port + "/alert";
  const std::string pin = host + ":" + port + ":127.0.0.1";
  curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const char body[] = R"({"text":"link check"})";
  std::string response;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file != "-") curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  // A CA of one's own names no revocation list, and Windows then reports the chain's
  // revocation status as unknown: only a known revocation refuses the certificate.
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  curl_global_cleanup();

  bool as_expected;
  if (result == CURLE_OK) {
    std::printf("POST %s: status %ld, response: %s\n", url.c_str(), status, response.c_str());
    as_expected = expect_accepted && status == 200 && response.find(body) != std::string::npos;
  } else {
    std::printf("POST %s: error %d (%s): %s\n", url.c_str(), static_cast<int>(result),
                curl_easy_strerror(result), error);
    // An untrusted certificate fails the handshake's verification, nothing else.
    as_expected = !expect_accepted && result == CURLE_PEER_FAILED_VERIFICATION;
  }
  const char* verdict = !as_expected      ? "NOT the expected outcome"
                        : expect_accepted ? "accepted, as expected"
                                          : "refused, as expected";
  std::printf("%s\n", verdict);
  return schannel && as_expected ? 0 : 1;
}
