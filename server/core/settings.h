// The server's settings: filled once at start-up from Pelmora.ini, read-only afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace pelmora {

inline constexpr wchar_t kVersionText[] = L"2.0.0.10";
inline constexpr char kVersionTextA[] = "2.0.0.10";

struct ServerSettings {
  int Encrypt = 1;
  std::wstring AreaCode;
  // Kept with its line end when the TYPE line had one: "IN\n" is a filter of 3 characters.
  std::wstring TypeFilter;
  // Root of the records tree when not empty; empty means "rec" beside the executable.
  std::wstring CdrPath;
  // The PATH value that could not be used (start-up logs it); empty when there is none.
  std::wstring UnusablePath;
  // The passphrase of the encrypted channel; never logged.
  std::optional<std::wstring> Passphrase;
  // The monitoring endpoint's ADDRESS:PORT (the HTTP line); empty: the endpoint is off.
  std::wstring HttpAddress;
  // The token a browser must present when the endpoint listens beyond loopback (the
  // HTTPTOKEN line); never logged.
  std::optional<std::string> HttpToken;
  // The central store's libpq connection string (the STORE line); without it nothing is
  // forwarded. It may hold a password: never logged as it stands.
  std::optional<std::string> Store;
  // The office's name in the central store (the SITE line); empty: the computer's name.
  std::wstring Site;
  // The outbox's limit in megabytes as the OUTBOXMAX line gives it; empty: the default.
  std::wstring OutboxMax;
  // The alert lines as given (ALERTURL, ALERTMAIL, SILENTMINUTES...: every line whose key
  // begins with ALERT or SILENT), key to value in the ANSI code page; the alerter reads
  // them. ALERTMAIL may hold a password and ALERTURL a token: never logged as they stand.
  std::map<std::string, std::string> AlertLines;
  // The executable's folder in the 8-bit (ANSI) code page, without trailing separator.
  std::string ExeFolderA;
};

}  // namespace pelmora
