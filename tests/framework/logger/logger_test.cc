#include "framework/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tarnwell::logger {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const auto kTimeLevel = ::testing::ContainsRegex(
    "^[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} "
    "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\t(debug|info|warn|error)\t");

TEST(LoggerTest, WritesTimeLevelMessageAndFieldsSeparatedByTabs) {
  auto capture = CaptureForTest(Level::kDebug);
  Info("Device registered", "thing-id", 5, "topic", "mn/data");
  Warn("Restarting", "backoff", 500ms, "retry", 3);
  Error("Runtime error", "error", tarnwell::Error("stream closed"));
  Debug("Received", "topic", std::string("mn/alarm"));

  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_THAT(l, kTimeLevel);
  auto tail = [](const std::string& l) {
    return l.substr(24);
  };  // after "dd.mm.yyyy hh:mm:ss.mmm\t"
  EXPECT_EQ(tail(lines[0]), "info\tDevice registered\t{\"thing-id\": 5, \"topic\": \"mn/data\"}");
  EXPECT_EQ(tail(lines[1]), "warn\tRestarting\t{\"backoff\": 0.5, \"retry\": 3}");
  EXPECT_EQ(tail(lines[2]), "error\tRuntime error\t{\"error\": \"stream closed\"}");
  EXPECT_EQ(tail(lines[3]), "debug\tReceived\t{\"topic\": \"mn/alarm\"}");
}

TEST(LoggerTest, TimeIsLocalTimeOfTheEntry) {
  auto capture = CaptureForTest(Level::kInfo);
  // The precise clock, as the entry's: time() reads a coarse one that may lag a few
  // milliseconds behind, across a second's boundary.
  const std::time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  Info("Now");
  const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::tm tm{};
  std::istringstream in(lines[0].substr(0, 19));
  in >> std::get_time(&tm, "%d.%m.%Y %H:%M:%S");
  ASSERT_FALSE(in.fail()) << lines[0];
  tm.tm_isdst = -1;
  std::time_t written = std::mktime(&tm);
  EXPECT_GE(written, before);
  EXPECT_LE(written, after);
}

TEST(LoggerTest, EntryWithoutFieldsEndsAfterTheMessage) {
  auto capture = CaptureForTest(Level::kInfo);
  Info("Exiting");
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("\tinfo\tExiting"));
}

TEST(LoggerTest, EveryEntryIsOneLineWhateverItsTexts) {
  auto capture = CaptureForTest(Level::kInfo);
  Info("Critical error: first\nsecond", "reason", "quote \" backslash \\ break\nend");
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(24),
            "info\tCritical error: first\\nsecond\t{\"reason\": \"quote \\\" backslash \\\\ "
            "break\\nend\"}");
}

// Counts String() calls through a pointer, so that copies share one counter and the const method
// can still raise it.
struct CountingValue {
  std::atomic<int>* encoded;
  std::string String() const {
    ++*encoded;
    return "x";
  }
};

TEST(LoggerTest, EntriesBelowTheLevelAreNeitherEncodedNorWritten) {
  std::atomic<int> encoded{0};
  auto capture = CaptureForTest(Level::kInfo);
  EXPECT_FALSE(Enabled(Level::kDebug));
  EXPECT_TRUE(Enabled(Level::kInfo));
  Debug("Received", "payload", CountingValue{&encoded});
  EXPECT_EQ(encoded.load(), 0);
  Info("Sent", "payload", CountingValue{&encoded});
  EXPECT_EQ(encoded.load(), 1);

  auto errors_only = CaptureForTest(Level::kError);
  Warn("Dropped");
  Error("Kept");
  EXPECT_THAT(errors_only->Lines(), ::testing::ElementsAre(HasSubstr("\terror\tKept")));
  EXPECT_EQ(capture->Lines().size(), 1u) << "the replaced capture receives nothing more";
}

TEST(LoggerTest, ConcurrentEntriesNeverMix) {
  auto capture = CaptureForTest(Level::kInfo);
  constexpr int kThreads = 8, kPerThread = 200;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) Info("Entry", "thread", t, "seq", i, "payload", payload);
    });
  }
  for (auto& th : threads) th.join();

  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread});
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    const std::string key = "{\"thread\": ";
    size_t at = l.find(key);
    ASSERT_NE(at, std::string::npos) << l;
    int t = std::stoi(l.substr(at + key.size()));
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    std::string want = "\tinfo\tEntry\t{\"thread\": " + std::to_string(t) +
                       ", \"seq\": " + std::to_string(next[t]) + ", \"payload\": \"" + payload +
                       "\"}";
    EXPECT_EQ(l.substr(23), want) << "entries of one thread keep their order and never mix";
    ++next[t];
  }
}

// Logs from within String(), so the logger is entered again while the outer entry is still being
// built.
struct LoggingValue {
  std::string String() const {
    Info("Inner");
    return "outer value";
  }
};

TEST(LoggerTest, ValueThatLogsWhileBeingEncodedDoesNotCorruptTheEntry) {
  auto capture = CaptureForTest(Level::kInfo);
  Info("Outer", "value", LoggingValue{});
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("\tinfo\tInner"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("\tinfo\tOuter\t{\"value\": \"outer value\"}"));
}

TEST(LoggerTest, CaptureWaitsForALineFromAnotherThread) {
  auto capture = CaptureForTest(Level::kInfo);
  std::thread writer([] { Info("Device connected", "thing-id", 9); });
  EXPECT_TRUE(capture->WaitFor("Device connected", 10s));
  writer.join();
  EXPECT_FALSE(capture->WaitFor("never written", 1ms));
}

// Runs CreateLogger with standard output redirected into a file; returns what was written.
std::string CreateLoggerOutput(const StartSettings& settings) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/tarnwell_logger_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Empties the stdio buffer first; text still waiting in it would otherwise end up in the file.
  std::fflush(stdout);
  // Keeps a second descriptor for the real standard output, which is needed to put it back below.
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  CreateLogger(settings);
  // Appears in the output only if the settings turned the debug level on.
  Debug("After creation");
  // Has to come before standard output is restored, so that no pending line misses the file.
  Flush();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  unlink(path);
  return s.str();
}

// The logger is given whether there is a token, never the token itself.
TEST(LoggerTest, CreateLoggerWritesStartingWithTheAddressAndDebugModeAtDebug) {
  StartSettings settings{.gateway = "10.1.2.3:9090", .has_token = true, .debug = false};
  std::string out = CreateLoggerOutput(settings);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 1u) << out;
  EXPECT_THAT(lines[0], kTimeLevel);
  EXPECT_THAT(lines[0], ::testing::EndsWith("\tinfo\tStarting\t{\"address\": \"10.1.2.3:9090\"}"));

  settings.debug = true;
  out = CreateLoggerOutput(settings);
  EXPECT_THAT(
      out, ::testing::MatchesRegex("[^\n]*\tinfo\tStarting\t\\{\"address\": \"10.1.2.3:9090\"\\}\n"
                                   "[^\n]*\tdebug\tDebug mode\n"
                                   "[^\n]*\tdebug\tAfter creation\n"));
}

TEST(LoggerDeathTest, CreateLoggerStopsWithoutTokenOrGateway) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StartSettings no_token{.gateway = "g", .has_token = false};
  EXPECT_EXIT(
      CreateLogger(no_token), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} no agent configuration applied\n$");
  StartSettings no_gateway{.gateway = "", .has_token = true};
  EXPECT_EXIT(CreateLogger(no_gateway), ::testing::ExitedWithCode(1),
              "no agent configuration applied");
}

}  // namespace
}  // namespace tarnwell::logger
