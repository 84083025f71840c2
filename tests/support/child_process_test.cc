/*
 * Runs small shell commands and cat as real children to check exit statuses, captured output, line
 * waits, signals and closing of the input. Each test that starts a child checks the start error
 * first, because the value is null after a failure.
 */
#include "support/child_process.h"

#include <gtest/gtest.h>

namespace tarnwell::testing {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessTest, RunChildCollectsStatusAndBothStreams) {
  // Status 3 and the text on each stream are told apart, and ONLY shows that the given environment
  // arrives.
  ChildResult r = RunChild("/bin/sh", {"-c", "echo out; echo err >&2; echo \"$ONLY\"; exit 3"},
                           {{"ONLY", "set"}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\nset\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(ChildProcessTest, AProgramThatCannotStartIsAnError) {
  auto started = ChildProcess::Start("/nonexistent/program", {});
  EXPECT_TRUE(started.err);
  ChildResult r = RunChild("/nonexistent/program", {}, {});
  EXPECT_EQ(r.status, -1);
  EXPECT_NE(r.err.find("cannot start /nonexistent/program"), std::string::npos) << r.err;
}

TEST(ChildProcessTest, WaitsForLinesAndStopsWithASignal) {
  // exec puts sleep in the shell's place, so the signal reaches the process that holds the output
  // open.
  auto started = ChildProcess::Start("/bin/sh", {"-c", "echo ready; exec sleep 600"});
  ASSERT_FALSE(started.err) << started.err;
  ChildProcess& child = *started.value;
  ASSERT_TRUE(child.WaitForLine("ready", 10s));
  EXPECT_EQ(child.CountLines("ready"), 1u);
  // The only line has index 0, so a search from 1 finds nothing.
  EXPECT_FALSE(child.WaitForLine("ready", 1ms, 1));  // nothing new from line 1 on
  EXPECT_EQ(child.Stop(SIGTERM), 128 + SIGTERM);
  EXPECT_FALSE(child.OutputOpen());
  EXPECT_EQ(child.Stop(SIGKILL), 128 + SIGTERM);  // already reaped: the status stays
}

TEST(ChildProcessTest, AWaitForALineEndsWithTheOutput) {
  // tr removes the newline, leaving a line that ends only with the output.
  auto started =
      ChildProcess::Start("/bin/sh", {"-c", "echo partial line without end | tr -d '\\n'"});
  ASSERT_FALSE(started.err) << started.err;
  // The output closes without the text: the wait ends then, not at its time-out.
  EXPECT_FALSE(started.value->WaitForLine("never", 1h));
  EXPECT_EQ(started.value->Wait(), 0);
  EXPECT_EQ(started.value->Lines(), std::vector<std::string>{"partial line without end"});
}

TEST(ChildProcessTest, AChildReadingItsInputEndsWhenTheInputCloses) {
  ChildOptions options;
  options.stdin_pipe = true;
  auto started = ChildProcess::Start("/bin/cat", {}, options);
  ASSERT_FALSE(started.err) << started.err;
  // cat runs until its input ends; without this call Wait would not return.
  started.value->CloseStdin();
  EXPECT_EQ(started.value->Wait(), 0);
}

}  // namespace
}  // namespace tarnwell::testing
