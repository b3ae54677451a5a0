/*
 * Gives each test a private file-system root and a way to run programs. Sandbox creates a
 * temporary directory with tmp, etc/config and var/log, points KIV_ROOT and KIV_LOG_DIR at it, and
 * remembers any earlier values so the destructor can restore them before deleting the tree. System
 * paths map to sandbox paths by plain prefixing. run() spawns a program with pipes on all three
 * standard streams and uses one poll loop that feeds stdin while draining stdout and stderr. A
 * child that fills one output pipe therefore cannot stall against the test writing its input.
 */
#include "sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kiv/msg_queue.h"

// The process environment; run() copies it into each child's environment.
extern char** environ;

namespace kiv::test {
namespace fs = std::filesystem;

// Throws when no temporary directory can be made. The environment variables are changed only after
// the directories exist.
Sandbox::Sandbox() {
  std::string tmpl = (fs::temp_directory_path() / "kivsbXXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root_ = tmpl;
  if (const char* r = std::getenv("KIV_ROOT")) {
    had_root_ = true;
    old_root_ = r;
  }
  if (const char* l = std::getenv("KIV_LOG_DIR")) {
    had_log_dir_ = true;
    old_log_dir_ = l;
  }
  fs::create_directories(root_ + "/tmp");
  fs::create_directories(root_ + "/etc/config");
  fs::create_directories(root_ + "/var/log");
  ::setenv("KIV_ROOT", root_.c_str(), 1);
  ::setenv("KIV_LOG_DIR", (root_ + "/var/log").c_str(), 1);
}

// Each file under <root>/tmp/ipc/msgqueue keys one queue. A key of -1 or a queue that no longer
// exists is skipped, and a missing directory ends the loop through ec without throwing.
void Sandbox::remove_queues() const {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path("/tmp/ipc/msgqueue"), ec)) {
    key_t key = kiv::queue_key(entry.path().c_str());
    int id = key == -1 ? -1 : ::msgget(key, 0);
    if (id >= 0) {
      ::msgctl(id, IPC_RMID, nullptr);
    }
  }
}

// The earlier values are restored, or the variables removed if they were unset, so the next test
// starts from the same environment.
Sandbox::~Sandbox() {
  if (had_root_) {
    ::setenv("KIV_ROOT", old_root_.c_str(), 1);
  } else {
    ::unsetenv("KIV_ROOT");
  }
  if (had_log_dir_) {
    ::setenv("KIV_LOG_DIR", old_log_dir_.c_str(), 1);
  } else {
    ::unsetenv("KIV_LOG_DIR");
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Plain concatenation: "/etc/config/x" becomes root_ + "/etc/config/x", so sys must begin with a
// slash.
std::string Sandbox::path(std::string_view sys) const { return root_ + std::string(sys); }

// Binary and truncating, so the contents land byte for byte and replace any earlier file.
void Sandbox::write(std::string_view sys, std::string_view contents) const {
  fs::path p = path(sys);
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string Sandbox::read(std::string_view sys) const {
  std::ifstream f(path(sys), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Sandbox::exists(std::string_view sys) const { return fs::exists(path(sys)); }

std::string bin(std::string_view name) { return std::string(KIV_BIN_DIR) + "/" + std::string(name); }

// The status is -1 when a pipe or the spawn fails, and nothing is collected in that case.
Output run(const std::vector<std::string>& argv, std::string_view input,
           const std::vector<std::string>& env) {
  Output res;
  int out_p[2], err_p[2], in_p[2];
  if (::pipe(out_p) != 0 || ::pipe(err_p) != 0 || ::pipe(in_p) != 0) {
    return res;
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    envs.emplace_back(*e);
  }
  // For each NAME=value addition, inherited entries starting with NAME= are dropped before it is
  // appended, so the addition replaces the old value instead of duplicating it. For example,
  // PATH=/x removes the inherited PATH entry.
  for (const auto& add : env) {
    auto eq = add.find('=');
    std::string key = add.substr(0, eq + 1);
    std::erase_if(envs, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
    envs.push_back(add);
  }
  std::vector<char*> cenv, cargv;
  for (auto& s : envs) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  // Copied because posix_spawnp takes non-const char pointers.
  std::vector<std::string> args = argv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  // After the dup2 actions the child closes every original pipe end, leaving only descriptors 0, 1
  // and 2. Otherwise the child's copy of the stdin write end would keep its own input from ever
  // reaching end of file.
  for (int fd : {in_p[0], in_p[1], out_p[0], out_p[1], err_p[0], err_p[1]}) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  pid_t pid;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_p[0]);
  ::close(out_p[1]);
  ::close(err_p[1]);
  // The parent has already closed its copies of the child's ends, so reads return 0 once the child
  // closes its outputs. On spawn failure the parent's remaining ends are closed too.
  if (rc != 0) {
    ::close(in_p[1]);
    ::close(out_p[0]);
    ::close(err_p[0]);
    return res;
  }
  size_t written = 0;
  int in_fd = in_p[1];
  // Empty input closes stdin at once, so the child sees end of file immediately. A negative fd
  // makes poll ignore the third slot.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  pollfd fds[3] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
  int open_count = 2;
  // Runs until both output pipes have reached end of file or an error and stdin has been closed.
  while (open_count > 0 || fds[2].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // End of file or a read error closes that stream and counts it as done.
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        } else {
          (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A failed or zero-length write, or the write of the last byte, closes stdin.
      if (n <= 0 || written == input.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // A child killed by a signal gets 128 plus the signal number, shell style: SIGKILL (9) gives
  // 137.
  res.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return res;
}

}  // namespace kiv::test
