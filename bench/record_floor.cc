// The floor under the server's time per record: a stand-in collector on UDP port 1809 that
// makes the system calls the server makes for each record and does nothing else. It files
// every record into the same tree as the server (log/YYYYMMDD.log, rec/DEVICE/new and old
// day files), each file opened for appending, written once and closed, and answers like
// the server, but it builds no line layouts, converts no text, keeps no duplicate table and
// uses none of the server's code. bench/run.sh drives it with the same gatewaysim runs as
// the server and prints the server's time per record against it.
//
// Per plain record: recvfrom; stat of log/; open, write, close of the log line; a stat of
// rec/, rec/DEVICE, rec/DEVICE/new and rec/DEVICE/old before their files; open, fstat (an
// empty file gets its header first), write, close of each of the three day files; sendto.
// Per encrypted datagram, in the server's order: recvfrom, the blocks deciphered; per line
// a check of log/, rec/ and rec/DEVICE/old, the old day file, a check of log/ and the log
// line; sendto of the enciphered acknowledgement; then a check of log/, rec/ and
// rec/DEVICE/new, and the new .txt and .csv day files of the combined record. A folder
// check is one stat (a mkdir only when the folder is missing).
//
// Usage: record_floor --dir FOLDER [--key PASSPHRASE] [--idle-exit SECONDS]
//        record_floor --port-free   (exit status 0 when UDP port 1809 can be bound)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint16_t kRecordPort = 1809;
// The plain channel takes datagrams of up to 4096 bytes, the encrypted one up to 32 KiB.
constexpr size_t kPlainCapacity = 4096;
constexpr size_t kEncryptedCapacity = 32768;
constexpr size_t kBlock = 16;
constexpr int kDefaultIdleExitSeconds = 60;
constexpr int kMaxIdleExitSeconds = 3600;

volatile sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

struct Options {
  std::string dir;
  std::string key;
  bool encrypted = false;
  bool port_free = false;
  int idle_exit_seconds = kDefaultIdleExitSeconds;
};

constexpr char kUsage[] =
    "Usage: record_floor --dir FOLDER [--key PASSPHRASE] [--idle-exit SECONDS]\n"
    "       record_floor --port-free\n";

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    const bool has_value = i + 1 < argc;
    if (name == "--dir" && has_value) {
      options->dir = argv[++i];
    } else if (name == "--key" && has_value) {
      options->key = argv[++i];
      options->encrypted = true;
    } else if (name == "--idle-exit" && has_value) {
      std::string_view value = argv[++i];
      int seconds = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      if (error != std::errc() || end != value.data() + value.size() || seconds < 1 ||
          seconds > kMaxIdleExitSeconds) {
        return false;
      }
      options->idle_exit_seconds = seconds;
    } else if (name == "--port-free") {
      options->port_free = true;
    } else {
      return false;
    }
  }
  return options->port_free || !options->dir.empty();
}

// A socket bound to port 1809 on every address, as the server binds it (without
// SO_REUSEADDR, so that the bind fails while anyone else holds the port); -1 when taken.
int BindRecordPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(kRecordPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool IsLoopback(const sockaddr_in& address) {
  return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

// The value of `name` ("MAC=" and the like) in a record line, up to the next "&".
std::string_view Field(std::string_view line, std::string_view name) {
  size_t at = 0;
  for (;;) {
    at = line.find(name, at);
    if (at == std::string_view::npos) return {};
    if (at > 0 && (line[at - 1] == '&' || line[at - 1] == ':')) break;
    at += name.size();
  }
  std::string_view value = line.substr(at + name.size());
  return value.substr(0, value.find('&'));
}

// The device folder's name: the MAC value with anything but letters, digits and "-" as "-".
std::string DeviceName(std::string_view mac) {
  std::string name(mac);
  for (char& c : name) {
    const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!kept) c = '-';
  }
  return name;
}

// "CDR_20YY_MM_DD" from the start time yymmddhhmmss.
std::string DayFileStem(std::string_view start) {
  char digits[6] = {'0', '0', '0', '0', '0', '0'};
  for (size_t i = 0; i < sizeof digits && i < start.size(); ++i) {
    if (start[i] >= '0' && start[i] <= '9') digits[i] = start[i];
  }
  std::string stem = "CDR_20";
  stem.append(digits, 2).append("_").append(digits + 2, 2).append("_").append(digits + 4, 2);
  return stem;
}

// AES-128 in electronic-codebook mode through OpenSSL, keyed like the gateways key it: the
// first 16 bytes of the passphrase, zero-filled.
class EcbCipher {
 public:
  explicit EcbCipher(std::string_view passphrase)
      : decipher_(EVP_CIPHER_CTX_new()), encipher_(EVP_CIPHER_CTX_new()) {
    unsigned char key[kBlock] = {};
    std::memcpy(key, passphrase.data(), std::min(passphrase.size(), sizeof key));
    EVP_DecryptInit_ex(decipher_, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_EncryptInit_ex(encipher_, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(decipher_, 0);
    EVP_CIPHER_CTX_set_padding(encipher_, 0);
  }
  ~EcbCipher() {
    EVP_CIPHER_CTX_free(decipher_);
    EVP_CIPHER_CTX_free(encipher_);
  }
  EcbCipher(const EcbCipher&) = delete;
  EcbCipher& operator=(const EcbCipher&) = delete;

  // The whole blocks of `in` through the cipher into `out`, which holds as many bytes.
  void Decipher(const unsigned char* in, size_t length, unsigned char* out) {
    Run(decipher_, in, length, out);
  }
  void Encipher(const unsigned char* in, size_t length, unsigned char* out) {
    Run(encipher_, in, length, out);
  }

 private:
  static void Run(EVP_CIPHER_CTX* context, const unsigned char* in, size_t length,
                  unsigned char* out) {
    int written = 0;
    EVP_CipherUpdate(context, out, &written, in, static_cast<int>(length / kBlock * kBlock));
  }

  EVP_CIPHER_CTX* decipher_;
  EVP_CIPHER_CTX* encipher_;
};

// The file and folder calls, one method per thing the server does.
class Filer {
 public:
  explicit Filer(const std::string& dir) : log_folder_(dir + "/log"), rec_folder_(dir + "/rec") {}

  const std::string& log_folder() const { return log_folder_; }
  const std::string& rec_folder() const { return rec_folder_; }

  // The plain channel's folder check: a stat, and a mkdir when the folder is missing.
  void CheckFolder(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) mkdir(path.c_str(), 0777);
  }

  // The encrypted channel's check of a whole folder path: a stat of the path and, only when
  // it is missing, a mkdir of each level.
  void CheckFolderPath(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return;
    for (size_t end = 1; end <= path.size(); ++end) {
      if (end < path.size() && path[end] != '/') continue;
      if (path[end - 1] == '/') continue;
      level_.assign(path, 0, end);
      mkdir(level_.c_str(), 0777);
    }
  }

  // One line to a day file: open for appending, fstat (an empty file gets a header line
  // first), write, close.
  void AppendDayLine(const std::string& path, std::string_view line) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    struct stat st {};
    bytes_.clear();
    if (fstat(fd, &st) == 0 && st.st_size == 0) bytes_.append("header\r\n");
    bytes_.append(line).append("\r\n");
    Write(fd);
    close(fd);
  }

  // One line to today's event log, after the time stamp: open for appending, write, close.
  void AppendLogLine(std::string_view text) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char name[32];
    std::snprintf(name, sizeof name, "/%04d%02d%02d.log", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    log_file_.assign(log_folder_).append(name);
    int fd = open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d   %02d:%02d:%02d   ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    bytes_.assign(stamp).append(text).append("\r\n");
    Write(fd);
    close(fd);
  }

 private:
  void Write(int fd) {
    std::string_view rest = bytes_;
    while (!rest.empty()) {
      ssize_t n = write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  const std::string log_folder_;
  const std::string rec_folder_;
  std::string level_;
  std::string log_file_;
  std::string bytes_;
};

using Reply = std::function<void(const void* data, size_t length)>;

class Floor {
 public:
  explicit Floor(const Options& options) : filer_(options.dir), cipher_(options.key) {}

  // One plain datagram, in the order of the server's calls.
  void HandlePlain(std::string_view datagram, std::string_view sender, const Reply& reply) {
    const std::string_view text = datagram.substr(0, datagram.find('\0'));
    if (text.substr(0, 7) != "RECORD:") {
      filer_.CheckFolder(filer_.log_folder());
      filer_.AppendLogLine(Received("unknown message ", sender, text));
      return;
    }
    filer_.CheckFolder(filer_.log_folder());
    filer_.AppendLogLine(Received("recvfrom ", sender, text));
    const std::string_view mac = Field(text, "MAC=");
    if (!mac.empty()) {
      const std::string device = filer_.rec_folder() + "/" + DeviceName(mac);
      const std::string stem = DayFileStem(Field(text, "TIME-S="));
      filer_.CheckFolder(filer_.rec_folder());
      filer_.CheckFolder(device);
      filer_.CheckFolder(device + "/new");
      filer_.AppendDayLine(device + "/new/" + stem + ".txt", text);
      filer_.AppendDayLine(device + "/new/" + stem + ".csv", text);
      filer_.CheckFolder(device + "/old");
      filer_.AppendDayLine(device + "/old/" + stem + ".txt", text);
    }
    std::string acknowledgement(text.substr(0, std::min(text.find('&'), text.size())));
    acknowledgement.push_back('\0');
    reply(acknowledgement.data(), acknowledgement.size());
  }

  // One encrypted datagram, in the order of the server's calls.
  void HandleEncrypted(std::string_view datagram, std::string_view sender, const Reply& reply) {
    clear_.assign(datagram.size() + kBlock + 1, 0);
    cipher_.Decipher(reinterpret_cast<const unsigned char*>(datagram.data()), datagram.size(),
                     clear_.data());
    const std::string_view text(reinterpret_cast<const char*>(clear_.data()));
    if (text.substr(0, 7) != "RECORD:") {
      filer_.CheckFolderPath(filer_.log_folder());
      filer_.AppendLogLine(Received("unknown message ", sender, text));
      return;
    }
    std::string_view first_line;
    std::string highest_id;
    long long highest = 0;
    for (size_t start = 0; start < text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view line = text.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      if (first_line.empty()) first_line = line;
      const std::string_view mac = Field(line, "MAC=");
      filer_.CheckFolderPath(filer_.log_folder());
      if (!mac.empty()) {
        const std::string old_folder = filer_.rec_folder() + "/" + DeviceName(mac) + "/old";
        filer_.CheckFolderPath(filer_.rec_folder());
        filer_.CheckFolderPath(old_folder);
        filer_.AppendDayLine(old_folder + "/" + DayFileStem(Field(line, "TIME-S=")) + ".txt", line);
      }
      filer_.CheckFolderPath(filer_.log_folder());
      filer_.AppendLogLine(Received("recvfrom ", sender, line));
      const std::string_view id = Field(line, "ID=");
      long long value = 0;
      std::from_chars(id.data(), id.data() + id.size(), value);
      if (!id.empty() && (highest_id.empty() || value > highest)) {
        highest_id = id;
        highest = value;
      }
    }
    if (!highest_id.empty()) {
      const std::string acknowledgement = "RECORD:ID=" + highest_id;
      // The text, a zero byte and 1 to 16 zero bytes of fill, a multiple of 16.
      const size_t length = kBlock * ((acknowledgement.size() + 1) / kBlock + 1);
      std::vector<unsigned char> clear(length, 0), sealed(length, 0);
      std::memcpy(clear.data(), acknowledgement.data(), acknowledgement.size());
      cipher_.Encipher(clear.data(), length, sealed.data());
      reply(sealed.data(), sealed.size());
    }
    // The combined record of the call goes into the new layouts.
    const std::string_view mac = Field(first_line, "MAC=");
    filer_.CheckFolderPath(filer_.log_folder());
    if (mac.empty()) return;
    const std::string new_folder = filer_.rec_folder() + "/" + DeviceName(mac) + "/new";
    const std::string stem = new_folder + "/" + DayFileStem(Field(first_line, "TIME-S="));
    filer_.CheckFolderPath(filer_.rec_folder());
    filer_.CheckFolderPath(new_folder);
    filer_.AppendDayLine(stem + ".txt", first_line);
    filer_.AppendDayLine(stem + ".csv", first_line);
  }

 private:
  static std::string Received(std::string_view what, std::string_view sender,
                              std::string_view text) {
    std::string line(what);
    line.append(sender).append(" [").append(text).append("]");
    return line;
  }

  Filer filer_;
  EcbCipher cipher_;
  std::vector<unsigned char> clear_;
};

int Serve(const Options& options) {
  struct sigaction action {};
  action.sa_handler = RequestStop;  // no SA_RESTART: a signal ends the wait for a datagram
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const int fd = BindRecordPort();
  if (fd < 0) {
    std::fprintf(stderr, "record_floor: UDP port %d is taken: %s\n", kRecordPort,
                 std::strerror(errno));
    return 1;
  }
  // The run ends by signal, or on its own after this long without a datagram.
  timeval idle{options.idle_exit_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  mkdir(options.dir.c_str(), 0777);

  Floor floor(options);
  const size_t capacity = options.encrypted ? kEncryptedCapacity : kPlainCapacity;
  std::vector<char> buffer(capacity + 1);
  sockaddr_in from{};
  auto reply = [&](const void* data, size_t length) {
    sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  };
  while (!stop_requested) {
    socklen_t from_length = sizeof from;
    ssize_t n =
        recvfrom(fd, buffer.data(), capacity, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Only loopback senders are answered.
    if (n <= 0 || !IsLoopback(from)) continue;
    char sender[INET_ADDRSTRLEN + 8];
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    std::snprintf(sender, sizeof sender, "%s:%d", address, ntohs(from.sin_port));
    const std::string_view datagram(buffer.data(), static_cast<size_t>(n));
    if (options.encrypted) {
      floor.HandleEncrypted(datagram, sender, reply);
    } else {
      floor.HandlePlain(datagram, sender, reply);
    }
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options.port_free) {
    const int fd = BindRecordPort();
    if (fd < 0) return 1;
    close(fd);
    return 0;
  }
  return Serve(options);
}
