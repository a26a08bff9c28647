// Feeds the built recorder outside input on its standard input and checks how it ends.
//   stdin_fuzz replay FILE...      runs each saved case; fails on the first that misbehaves
//   stdin_fuzz random SEED SECONDS KEEP_DIR [SEEDS_DIR]
//                                  random cases for SECONDS; each failing one is saved in KEEP_DIR
// A case file holds the exact bytes; a name starting "speedN-" runs it at SLHOST_SPEED=N.
//
// The input stays open after the case is written, so the two endings can be told apart: with a
// whitespace-delimited token "q" followed by whitespace the recorder must stop by itself; without
// one it must still be recording once it has read everything, and stop when the input ends. In
// both cases: status 0, nothing on stderr, only the program's own lines on stdout, and a file of
// whole blocks of the ramp, one per "Recorder callback!" line.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kBlockBytes = 160000;
// Generous: the same cases run under sanitizers, valgrind and an emulator.
const milliseconds kPatience(30000);
// Time for a recorder that has read all its input to show that it took it as "q".
const milliseconds kSettle(300);

bool isSeparator(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Whether the input holds the token "q" with whitespace after it.
bool holdsQuit(const std::string& input) {
  size_t tokenStart = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    if (!isSeparator(input[i])) continue;
    if (i - tokenStart == 1 && input[tokenStart] == 'q') return true;
    tokenStart = i + 1;
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Empty when `data` is whole blocks of the ramp (the k-th sample is k modulo 65536).
std::string rampMismatch(const std::string& data, size_t blocks) {
  if (data.size() != blocks * kBlockBytes) {
    return "file has " + std::to_string(data.size()) + " bytes for " + std::to_string(blocks) +
           " callback lines";
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t i = 0; i < data.size() / 2; ++i) {
    if (size_t(bytes[2 * i] | bytes[2 * i + 1] << 8) != i % 65536) {
      return "file breaks the ramp at sample " + std::to_string(i);
    }
  }
  return "";
}

struct Case {
  std::string input;
  std::string speed = "1";
  // Sizes of the writes the input is cut into; empty: as much as the pipe takes.
  std::vector<size_t> pieces;
};

class Run {
 public:
  explicit Run(const Case& c) : case_(c) {}
  ~Run() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
    if (!dir_.empty()) {
      unlink((dir_ + "/rawFile.pcm").c_str());
      rmdir(dir_.c_str());
    }
  }

  // Empty when the recorder behaved; otherwise what went wrong.
  std::string check() {
    std::string problem = start();
    if (!problem.empty()) return problem;
    const bool quits = holdsQuit(case_.input);
    if (!writeInput()) return "the recorder ended before it read its input" + tail();
    if (quits) {
      if (!waitForExit(kPatience)) return "no stop after the token q" + tail();
    } else {
      const auto deadline = Clock::now() + kPatience;
      while (unread() > 0 && !reaped_ && Clock::now() < deadline) pump(milliseconds(5));
      if (unread() > 0 && !reaped_) return "the recorder stopped reading its input" + tail();
      const auto settled = Clock::now() + kSettle;
      while (!reaped_ && Clock::now() < settled) pump(milliseconds(10));
      if (reaped_ || out_text_.find("Shutting down!") != std::string::npos) {
        return "stopped without the token q" + tail();
      }
      close(in_);
      in_ = -1;
      if (!waitForExit(kPatience)) return "no stop at the end of the input" + tail();
    }
    return verifyEnd();
  }

 private:
  std::string start() {
    char pattern[] = "/tmp/stdin-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return std::string("mkdtemp: ") + strerror(errno);
    dir_ = pattern;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
      return std::string("pipe: ") + strerror(errno);
    }
    std::vector<std::string> command;
    if (const char* launcher = getenv("RECORDER_LAUNCHER")) {
      std::istringstream words(launcher);
      for (std::string word; words >> word;) command.push_back(word);
    }
    command.push_back(RECORDER_PATH);
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) return std::string("fork: ") + strerror(errno);
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      setenv("SLHOST_INPUT", "ramp", 1);
      setenv("SLHOST_SPEED", case_.speed.c_str(), 1);
      unsetenv("SLHOST_FAIL");
      unsetenv("SLHOST_TRACE");
      signal(SIGPIPE, SIG_DFL);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    fcntl(in_, F_SETFL, O_NONBLOCK);
    return "";
  }

  // Writes the whole input, in the case's pieces; false when the recorder went away first.
  bool writeInput() {
    const auto deadline = Clock::now() + kPatience;
    size_t done = 0, piece = 0;
    while (done < case_.input.size() && Clock::now() < deadline) {
      size_t size = case_.input.size() - done;
      if (piece < case_.pieces.size()) size = std::min(size, case_.pieces[piece]);
      const ssize_t count = reaped_ ? -1 : write(in_, case_.input.data() + done, size);
      if (count > 0) {
        done += count;
        if (size_t(count) == size) ++piece;
        if (piece < case_.pieces.size()) pump(milliseconds(1));
      } else if (reaped_ || errno == EPIPE) {
        // Whatever follows a "q" may never be read.
        return holdsQuit(case_.input.substr(0, done));
      } else {
        pump(milliseconds(2));
      }
    }
    return done == case_.input.size();
  }

  int unread() const {
    int count = 0;
    if (in_ < 0 || ioctl(in_, FIONREAD, &count) != 0) return 0;
    return count;
  }

  void pump(milliseconds timeout) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ >= 0 || err_ >= 0) {
      if (poll(fds, 2, int(timeout.count())) > 0) {
        char chunk[65536];
        for (int i = 0; i < 2; ++i) {
          if (fds[i].fd < 0 || fds[i].revents == 0) continue;
          const ssize_t count = read(fds[i].fd, chunk, sizeof chunk);
          if (count > 0) {
            (i == 0 ? out_text_ : err_text_).append(chunk, count);
          } else if (count == 0) {
            close(fds[i].fd);
            (i == 0 ? out_ : err_) = -1;
          }
        }
      }
    } else {
      usleep(timeout.count() * 1000);
    }
    if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  }

  bool waitForExit(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!reaped_ && Clock::now() < deadline) pump(milliseconds(10));
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < deadline) pump(milliseconds(10));
    return reaped_;
  }

  std::string verifyEnd() {
    if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) {
      return "ended with wait status " + std::to_string(status_) + tail();
    }
    if (!err_text_.empty()) return "wrote to stderr" + tail();
    std::istringstream lines(out_text_);
    std::vector<std::string> order;
    size_t callbacks = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line == "Recorder callback!") {
        ++callbacks;
      } else {
        order.push_back(line);
      }
    }
    if (order !=
        std::vector<std::string>{"Creating audio recorder.", "Recording!", "Shutting down!"}) {
      return "unexpected progress lines" + tail();
    }
    const std::string mismatch = rampMismatch(readFile(dir_ + "/rawFile.pcm"), callbacks);
    return mismatch.empty() ? "" : mismatch + tail();
  }

  std::string tail() const {
    auto clip = [](const std::string& text) {
      return text.size() > 2000 ? "..." + text.substr(text.size() - 2000) : text;
    };
    return "\n  stdout: " + clip(out_text_) + "\n  stderr: " + clip(err_text_);
  }

  const Case& case_;
  std::string dir_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string out_text_, err_text_;
};

Case loadCase(const std::string& path) {
  Case c;
  c.input = readFile(path);
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.rfind("speed", 0) == 0) c.speed = name.substr(5, name.find('-') - 5);
  return c;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> paths;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (entry->d_name[0] != '.') paths.push_back(dir + "/" + entry->d_name);
    }
    closedir(d);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The random inputs: byte noise, soups of tokens near "q", very long tokens, the token split
// across the recorder's reads, and changes to the seed cases.
class Generator {
 public:
  Generator(uint64_t seed, std::vector<std::string> seeds)
      : random_(seed), seeds_(std::move(seeds)) {}

  Case next() {
    Case c;
    switch (pick(6)) {
      case 0:
        c.input = noise(length());
        break;
      case 1:
      case 2:
        c.input = soup();
        break;
      case 3:
        c.input = std::string(pick(3) == 0 ? 1 << 20 : pick(70000), char("aq\0\xff"[pick(4)])) +
                  (pick(2) ? "\nq\n" : "q");
        break;
      case 4:
        // A token that ends exactly where one of the recorder's 4096-byte reads does.
        c.input = std::string(4093 + pick(6), 'x') + (pick(2) ? " q\n" : "\nq");
        break;
      default:
        c.input = seeds_.empty() ? soup() : mutate(seeds_[pick(seeds_.size())]);
        break;
    }
    // Mostly real time, so no block completes; sometimes blocks arrive while input is read.
    const int speed = pick(10);
    c.speed = speed == 0 ? "0" : speed < 3 ? "40" : "1";
    if (pick(2)) {
      for (size_t left = c.input.size(); left > 0;) {
        const size_t size = std::min(left, size_t(1 + pick(pick(2) ? 8 : 9000)));
        c.pieces.push_back(size);
        left -= size;
      }
    }
    return c;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  size_t length() {
    const size_t scale[] = {16, 256, 4096, 65536, 300000};
    return pick(scale[pick(5)] + 1);
  }

  std::string noise(size_t size) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = char(pick(256));
    return bytes;
  }

  std::string soup() {
    static const std::string words[] = {"q",
                                        "Q",
                                        "qq",
                                        "quit",
                                        "x",
                                        "q.",
                                        ".q",
                                        "q q",
                                        "\xff",
                                        "\x1bq",
                                        "é",
                                        std::string("\0", 1),
                                        std::string("q\0", 2),
                                        std::string("\0q", 2)};
    static const char separators[] = " \t\n\v\f\r";
    std::string text;
    const size_t count = pick(40);
    for (size_t i = 0; i < count; ++i) {
      text += words[pick(sizeof words / sizeof *words)];
      if (pick(4)) text += separators[pick(6)];
      if (pick(8) == 0) text += noise(pick(6));
    }
    return text;
  }

  std::string mutate(std::string text) {
    const size_t edits = 1 + pick(4);
    for (size_t i = 0; i < edits; ++i) {
      const size_t at = text.empty() ? 0 : pick(text.size() + 1);
      switch (pick(3)) {
        case 0:
          text.insert(at, noise(1 + pick(8)));
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + pick(8));
          break;
        default:
          text.insert(at, pick(2) ? "q" : "\n");
          break;
      }
    }
    return text;
  }

  std::mt19937_64 random_;
  std::vector<std::string> seeds_;
};

// A short name that changes with the bytes: FNV-1a.
std::string caseName(const Case& c) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char b : c.input) hash = (hash ^ b) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "speed%s-%016llx", c.speed.c_str(),
                static_cast<unsigned long long>(hash));
  return name;
}

int replay(int count, char** paths) {
  for (int i = 0; i < count; ++i) {
    const Case c = loadCase(paths[i]);
    const std::string problem = Run(c).check();
    if (!problem.empty()) {
      std::fprintf(stderr, "%s: %s\n", paths[i], problem.c_str());
      return 1;
    }
    std::printf("%s: ok (%zu bytes, speed %s)\n", paths[i], c.input.size(), c.speed.c_str());
  }
  return 0;
}

int randomRuns(uint64_t seed, double seconds, const std::string& keepDir,
               const std::string& seedsDir) {
  std::vector<std::string> seeds;
  for (const std::string& path : listDir(seedsDir)) seeds.push_back(readFile(path));
  Generator generator(seed, seeds);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  int runs = 0, failures = 0;
  while (Clock::now() < end) {
    const Case c = generator.next();
    const std::string problem = Run(c).check();
    ++runs;
    if (problem.empty()) continue;
    ++failures;
    mkdir(keepDir.c_str(), 0755);
    const std::string path = keepDir + "/" + caseName(c);
    std::ofstream(path, std::ios::binary) << c.input;
    std::fprintf(stderr, "stdin_fuzz: seed %llu run %d failed, kept as %s: %s\n",
                 static_cast<unsigned long long>(seed), runs, path.c_str(), problem.c_str());
  }
  std::printf("stdin_fuzz: seed %llu: %d runs, %d failed\n", static_cast<unsigned long long>(seed),
              runs, failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // a recorder that stopped reading shows as EPIPE
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "replay" && argc > 2) return replay(argc - 2, argv + 2);
  if (mode == "random" && (argc == 5 || argc == 6)) {
    return randomRuns(std::strtoull(argv[2], nullptr, 10), std::strtod(argv[3], nullptr), argv[4],
                      argc == 6 ? argv[5] : "");
  }
  std::fprintf(stderr,
               "usage: %s replay FILE...\n"
               "       %s random SEED SECONDS KEEP_DIR [SEEDS_DIR]\n",
               argv[0], argv[0]);
  return 2;
}
