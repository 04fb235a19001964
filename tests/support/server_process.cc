// Starting and stopping the server binary for end-to-end tests.
#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace pelmora::testing {

namespace fs = std::filesystem;

fs::path ServerBinary() {
  const char* override_path = std::getenv("PELMORA_BINARY");
  return override_path != nullptr ? fs::path(override_path) : fs::path(PELMORA_BINARY_PATH);
}

fs::path GatewaysimBinary() { return fs::path(GATEWAYSIM_BINARY_PATH); }

ServerProcess::ServerProcess(fs::path folder) : folder_(std::move(folder)) {
  fs::copy_file(ServerBinary(), folder_ / ServerBinary().filename(),
                fs::copy_options::overwrite_existing);
}

ServerProcess::~ServerProcess() { Kill(); }

bool ServerProcess::Start() {
  std::string program = (folder_ / ServerBinary().filename()).string();
  std::vector<std::string> env_text = {"TZ=Europe/Berlin", "LC_ALL=C.UTF-8"};
  std::vector<char*> env;
  for (std::string& item : env_text) env.push_back(item.data());
  env.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) return false;
  pid_ = pid;
  return true;
}

bool RecordPortTaken() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(1809);
  bool taken = bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0;
  close(fd);
  return taken;
}

bool ServerProcess::WaitListening(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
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
  auto deadline = std::chrono::steady_clock::now() + limit;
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
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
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
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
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
