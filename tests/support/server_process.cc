// Starting and stopping the server binary for end-to-end tests.
#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/text.h"

extern char** environ;

namespace pelmora::testing {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The environment of a Windows program under Wine: ours (WINEPREFIX, DISPLAY and the like)
// with the code pages of a Chinese Windows. Without a DISPLAY a message box returns at once;
// with one it waits for someone to close it.
std::vector<std::string> WindowsEnvironment() {
  std::vector<std::string> env;
  for (char** item = environ; *item != nullptr; ++item) {
    std::string_view text(*item);
    std::string_view name = text.substr(0, text.find('='));
    if (name == "TZ" || name == "LANG" || name == "LANGUAGE" || name.substr(0, 3) == "LC_") {
      continue;
    }
    env.emplace_back(text);
  }
  env.push_back("TZ=Europe/Berlin");
  env.push_back("LC_ALL=zh_CN.UTF-8");
  return env;
}

}  // namespace

bool ServerBuild::windows() const {
  std::string extension = binary.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".exe";
}

std::wstring ServerBuild::PathOf(const fs::path& path) const {
  std::wstring wide = platform::AnsiToWide(fs::absolute(path).lexically_normal().string());
  if (!windows()) return wide;
  // Wine's drive Z: is the Linux root.
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return L"Z:" + wide;
}

std::string ServerBuild::Ansi(std::wstring_view text) const {
  return windows() ? platform::WideToGbk(text) : platform::WideToAnsi(text);
}

ServerBuild BuildUnderTest() {
  const char* binary = std::getenv("PELMORA_BINARY");
  if (binary == nullptr) return {fs::path(PELMORA_BINARY_PATH), {}};
  return {fs::path(binary), Words(std::getenv("PELMORA_LAUNCHER"))};
}

std::optional<ServerBuild> ReferenceBuild() {
  const char* binary = std::getenv("PELMORA_REFERENCE_BINARY");
  if (binary == nullptr || *binary == '\0') return std::nullopt;
  return ServerBuild{fs::path(binary), {}};
}

fs::path ServerBinary() { return BuildUnderTest().binary; }

fs::path GatewaysimBinary() { return fs::path(GATEWAYSIM_BINARY_PATH); }

std::vector<std::string> GatewaysimCommand() {
  const char* binary = std::getenv("PELMORA_GATEWAYSIM_BINARY");
  if (binary == nullptr) return {GatewaysimBinary().string()};
  std::vector<std::string> command = Words(std::getenv("PELMORA_LAUNCHER"));
  command.push_back(binary);
  return command;
}

std::chrono::milliseconds Patient(std::chrono::milliseconds usual) {
  static const long scale = [] {
    const char* text = std::getenv("PELMORA_TEST_TIME_SCALE");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return value > 1 ? value : 1;
  }();
  return usual * scale;
}

ServerProcess::ServerProcess(fs::path folder, ServerBuild build)
    : folder_(std::move(folder)), build_(std::move(build)) {
  fs::copy_file(build_.binary, folder_ / file_name(), fs::copy_options::overwrite_existing);
}

ServerProcess::~ServerProcess() { Kill(); }

bool ServerProcess::Start() {
  std::vector<std::string> args = build_.launcher;
  args.push_back((folder_ / file_name()).string());
  std::vector<std::string> env_text =
      build_.windows() ? WindowsEnvironment()
                       : std::vector<std::string>{"TZ=Europe/Berlin", "LC_ALL=C.UTF-8"};
  env_text.insert(env_text.end(), environment_.begin(), environment_.end());
  std::vector<char*> argv, env;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& item : env_text) env.push_back(item.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!error_file_.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  pid_ = pid;
  return true;
}

// Read from the kernel's socket tables rather than tried with a bind of our own: a probe
// that held the port for a moment would make a server starting in that moment fail its
// bind and stop.
bool RecordPortTaken() {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      const size_t colon = local.rfind(':');
      if (colon != std::string::npos && local.compare(colon + 1, std::string::npos, "0711") == 0)
        return true;
    }
  }
  return false;
}

bool ServerProcess::WaitListening(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + Patient(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (RecordPortTaken()) return true;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + Patient(limit);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  if (build_.windows()) {
    // As Windows ends a program from outside (TerminateProcess, what the launcher does).
    // A SIGKILL of the Wine process can leave its socket with the wineserver for good when
    // it falls in the middle of a receive.
    // $PELMORA_WINE_TOOLS/end_process.exe where it is given: Wine's taskkill cannot find
    // programs that run under a user-mode emulator.
    std::vector<std::string> command = build_.launcher;
    if (const char* tools = std::getenv("PELMORA_WINE_TOOLS")) {
      command.push_back((fs::path(tools) / "end_process.exe").string());
    } else {
      for (const char* arg : {"taskkill", "/F", "/IM"}) command.push_back(arg);
    }
    command.push_back(file_name());
    std::string ignored;
    RunProgram(command, &ignored);
    WaitExit(std::chrono::seconds(10));
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  // Under Wine the socket belongs to the wineserver, which lets it go only once it has
  // noticed the process's end; the next test must find the port free.
  if (build_.windows()) WaitRecordPortFree(std::chrono::seconds(5));
}

bool ServerProcess::Signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

bool WaitRecordPortFree(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + Patient(limit);
  while (RecordPortTaken()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int RunProgram(const std::vector<std::string>& args, std::string* output) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return -1;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) output->append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pelmora::testing
