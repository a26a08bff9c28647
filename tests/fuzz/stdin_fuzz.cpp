// Feeds the built recorder outside input on its standard input and checks how it ends.
//   stdin_fuzz replay FILE...      runs each saved case; fails on the first that misbehaves
//   stdin_fuzz random SEED SECONDS KEEP_DIR [SEEDS_DIR]
//                                  random cases for SECONDS; each failing one is saved in KEEP_DIR
// A case file holds the exact bytes; a name starting "speedN-" runs it at SLHOST_SPEED=N.
//
// The input stays open after the case is written, so the two endings can be told apart: with a
// whitespace-delimited token "q" followed by whitespace the recorder must stop by itself; without
// one it must still be recording once it has read everything, and stop when the input ends. In
// both cases: status 0, nothing on stderr (but the line for an input that ended before the
// first block, and not a "q"), only the program's own lines on stdout, and a file of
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
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "ramp.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing_support::readFile;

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

// Whether the input's last token is "q" with nothing after it: the end of input ends it.
bool endsWithQuit(const std::string& input) {
  return !input.empty() && input.back() == 'q' &&
         (input.size() == 1 || isSeparator(input[input.size() - 2]));
}

// Empty when `data` is whole blocks of the ramp, one per callback line.
std::string wholeRampBlocks(const std::string& data, size_t blocks) {
  if (data.size() != blocks * kBlockBytes) {
    return "file has " + std::to_string(data.size()) + " bytes for " + std::to_string(blocks) +
           " callback lines";
  }
  const std::string mismatch = testing_support::rampMismatch(data);
  return mismatch.empty() ? "" : "file breaks the ramp: " + mismatch;
}

const std::string kNothingRecorded =
    "recorder: nothing was recorded: standard input ended before the first block; keep it open "
    "while recording (see the README for an unattended recording)\n";

struct Case {
  std::string input;
  std::string speed = "1";
  // Sizes of the writes the input is cut into; empty: as much as the pipe takes.
  std::vector<size_t> pieces;
};

class Run {
 public:
  explicit Run(const Case& c) : case_(c) {}

  // Empty when the recorder behaved; otherwise what went wrong.
  std::string check() {
    start();
    const bool quits = holdsQuit(case_.input);
    if (!writeInput()) return "the recorder ended before it read its input" + tail();
    if (quits) {
      if (!waitForExit()) return "no stop after the token q" + tail();
    } else {
      const auto deadline = Clock::now() + kPatience;
      while (child_->unreadInput() > 0 && !child_->exited() && Clock::now() < deadline) {
        child_->collect(milliseconds(5));
      }
      if (child_->unreadInput() > 0 && !child_->exited()) {
        return "the recorder stopped reading its input" + tail();
      }
      const auto settled = Clock::now() + kSettle;
      while (!child_->exited() && Clock::now() < settled) child_->collect(milliseconds(10));
      if (child_->exited() || child_->out().find("Shutting down!") != std::string::npos) {
        return "stopped without the token q" + tail();
      }
      child_->closeInput();
      if (!waitForExit()) return "no stop at the end of the input" + tail();
    }
    return verifyEnd(quits);
  }

 private:
  void start() {
    const std::vector<std::string> command = testing_support::launchCommand(RECORDER_PATH);
    const std::string dir = dir_.path();
    const std::string speed = case_.speed;
    // Unpaced, the writes are paced, so that a case a loaded machine stops late does not fill
    // the file-size limit.
    const auto env = speed == "0" ? testing_support::unpacedRamp(IO_SHIM_PATH)
                                  : std::vector<std::pair<std::string, std::string>>();
    child_ = std::make_unique<testing_support::Child>([=] {
      if (chdir(dir.c_str()) != 0) _exit(126);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      setenv("SLHOST_INPUT", "ramp", 1);
      setenv("SLHOST_SPEED", speed.c_str(), 1);
      setenv("SLHOST_RING_MS", testing_support::kGenerousRingMs, 1);
      unsetenv("SLHOST_FAIL");
      unsetenv("SLHOST_TRACE");
      testing_support::execCommand(command);
    });
  }

  // Writes the whole input, in the case's pieces; false when the recorder went away first.
  bool writeInput() {
    const auto deadline = Clock::now() + kPatience;
    size_t done = 0, piece = 0;
    while (done < case_.input.size() && Clock::now() < deadline) {
      size_t size = case_.input.size() - done;
      if (piece < case_.pieces.size()) size = std::min(size, case_.pieces[piece]);
      const ssize_t count =
          child_->exited() ? -1 : child_->writeSome(case_.input.data() + done, size);
      if (count > 0) {
        done += count;
        if (size_t(count) == size) ++piece;
        if (piece < case_.pieces.size()) child_->collect(milliseconds(1));
      } else if (count < 0) {
        // Whatever follows a "q" may never be read.
        return holdsQuit(case_.input.substr(0, done));
      } else {
        child_->collect(milliseconds(2));
      }
    }
    return done == case_.input.size();
  }

  bool waitForExit() {
    status_ = child_->wait(kPatience);
    return status_ != -1;
  }

  std::string verifyEnd(bool quits) {
    if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) {
      return "ended with wait status " + std::to_string(status_) + tail();
    }
    std::istringstream lines(child_->out());
    std::vector<std::string> order;
    size_t callbacks = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line == "Recorder callback!") {
        ++callbacks;
      } else {
        order.push_back(line);
      }
    }
    // The end of input before the first block is said, unless it ended a "q"; nothing else is.
    const bool nothingRecorded = !quits && !endsWithQuit(case_.input) && callbacks == 0;
    if (child_->err() != (nothingRecorded ? kNothingRecorded : "")) {
      return "wrote to stderr" + tail();
    }
    if (order !=
        std::vector<std::string>{"Creating audio recorder.", "Recording!", "Shutting down!"}) {
      return "unexpected progress lines" + tail();
    }
    const std::string mismatch = wholeRampBlocks(readFile(dir_.file("rawFile.pcm")), callbacks);
    return mismatch.empty() ? "" : mismatch + tail();
  }

  std::string tail() const {
    auto clip = [](const std::string& text) {
      return text.size() > 2000 ? "..." + text.substr(text.size() - 2000) : text;
    };
    return "\n  stdout: " + clip(child_->out()) + "\n  stderr: " + clip(child_->err());
  }

  const Case& case_;
  testing_support::ScratchDir dir_;
  std::unique_ptr<testing_support::Child> child_;
  int status_ = 0;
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
