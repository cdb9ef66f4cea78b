// Runs a helper program as a child process, for tests of behaviour that
// depends on where the executable lies or on the working directory: copy the
// helper into a fresh temporary directory, then run the copy there.
#ifndef KX_TESTS_SUPPORT_CHILDPROCESS_H
#define KX_TESTS_SUPPORT_CHILDPROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Copies the program into directory under the same file name, executable;
// returns the copy's path.
inline std::string CopyProgram(std::string const& program, std::string const& directory) {
  const std::filesystem::path target = std::filesystem::path(directory) / std::filesystem::path(program).filename();
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(target, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  return target.string();
}

// Runs program with args in workingDirectory and waits at most timeoutMs.
// The exit status, or -1 when the child did not exit by itself in time (it
// is then killed) or ended by a signal.
inline int RunProgram(std::string const& program, std::string const& workingDirectory,
                      std::vector<std::string> const& args = {}, int timeoutMs = 10000) {
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::chdir(workingDirectory.c_str()) == 0) ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program that runs in the background for the length of a test (a server):
// started at construction with its standard output and error going to
// outputFile, stopped at destruction (SIGTERM, SIGKILL when it has not ended
// within a second) and reaped, so no test leaves it running.
class BackgroundProgram {
 public:
  BackgroundProgram(std::string const& program, std::vector<std::string> const& args,
                    std::string const& outputFile) {
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argvText) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~BackgroundProgram() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  BackgroundProgram(BackgroundProgram const&) = delete;
  BackgroundProgram& operator=(BackgroundProgram const&) = delete;

  bool Started() const { return pid > 0; }

 private:
  pid_t pid = -1;
};

#endif  // KX_TESTS_SUPPORT_CHILDPROCESS_H
