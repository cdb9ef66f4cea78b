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
// is then killed) or ended by a signal. The default bound only guards
// against a hang: a loaded machine may hold a short program up for seconds.
inline int RunProgram(std::string const& program, std::string const& workingDirectory,
                      std::vector<std::string> const& args = {}, int timeoutMs = 90000) {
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

// A program running beside the test, found on the PATH, its output going
// to files; for tests that must go on working while it runs (a client
// against a server the test drives). Killed when the object goes, if it
// has not ended by then.
class BackgroundProgram {
 public:
  // argv[0] is looked up on the PATH. Standard output goes to outputFile,
  // standard error to errorFile.
  BackgroundProgram(std::vector<std::string> args, std::string const& outputFile, std::string const& errorFile) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0 && err >= 0 && ::dup2(out, 1) >= 0 && ::dup2(err, 2) >= 0) ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~BackgroundProgram() {
    if (pid > 0 && !ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  BackgroundProgram(BackgroundProgram const&) = delete;
  BackgroundProgram& operator=(BackgroundProgram const&) = delete;

  bool Started() const { return pid > 0; }
  // Whether it has ended; does not wait.
  bool Ended() {
    if (!ended && pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    return ended;
  }
  // The exit status once ended by itself; -1 otherwise.
  int ExitStatus() const { return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

  // Whether name is an executable file in a directory of the PATH.
  static bool OnPath(std::string const& name) {
    const char* path = ::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
      const size_t end = dirs.find(':', start) == std::string::npos ? dirs.size() : dirs.find(':', start);
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (end > start && ::access(candidate.c_str(), X_OK) == 0) return true;
      start = end + 1;
    }
    return false;
  }

 private:
  pid_t pid = -1;
  int status = 0;
  bool ended = false;
};

#endif  // KX_TESTS_SUPPORT_CHILDPROCESS_H
