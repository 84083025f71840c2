#include "tools/gateway_sim/scenario_player.h"

#include <algorithm>

#include "tools/common/duration_text.h"
#include "tools/common/json_line_writer.h"

namespace tarnwell::gatewaysim {

namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* KindText(WaitForStep::Kind k) {
  switch (k) {
    case WaitForStep::Kind::kState:
      return "state";
    case WaitForStep::Kind::kValue:
      return "value";
    case WaitForStep::Kind::kActionResponse:
      return "actionResponse";
  }
  return "";
}

Observation::Kind ObservationKind(WaitForStep::Kind k) {
  switch (k) {
    case WaitForStep::Kind::kState:
      return Observation::Kind::kState;
    case WaitForStep::Kind::kValue:
      return Observation::Kind::kValue;
    case WaitForStep::Kind::kActionResponse:
      return Observation::Kind::kActionResponse;
  }
  return Observation::Kind::kState;
}

}  // namespace

std::string NextActionId() {
  static std::atomic<uint64_t> counter{0};
  return "act-" + std::to_string(++counter);
}

// The scenario is held by reference and must outlive the player. The cursors start at the log's
// current position, so observations logged earlier never satisfy a wait.
ScenarioPlayer::ScenarioPlayer(const Scenario& scenario, std::shared_ptr<CommandStream> stream,
                               ObservationLog* log, std::chrono::milliseconds ack_timeout,
                               std::function<void(const RunSummary&)> on_done)
    : scenario_(scenario),
      stream_(std::move(stream)),
      log_(log),
      ack_timeout_(ack_timeout),
      on_done_(std::move(on_done)),
      start_cursor_(log->Next()),
      since_send_(start_cursor_) {}

void ScenarioPlayer::Run() {
  if (!stream_->WaitOpened()) return;
  if (!PlaySteps(scenario_.steps)) return;

  const Ending& end = scenario_.end;
  if (end.mode == Ending::Mode::kTerminate) {
    gateway::AgentCommand cmd;
    cmd.mutable_communicationstatus()->set_status(gateway::ComState::TERMINATED);
    // The agent stops on TERMINATED and may never acknowledge it; don't wait for it.
    if (!stream_->Send(std::move(cmd), std::nullopt)) return;
  }
  RunSummary summary = Summary();
  Json line = NewLine("scenarioDone");
  line["stream"] = summary.stream;
  line["scenario"] = scenario_.name;
  line["commands"] = summary.commands;
  line["acks"] = summary.acks;
  line["failures"] = summary.failures;
  stream_->Emit(line);
  if (on_done_) on_done_(summary);

  if (end.mode == Ending::Mode::kClose) {
    stream_->Finish(grpc::Status(static_cast<grpc::StatusCode>(end.code), end.message));
  }
  stream_->WaitEnded();
}

RunSummary ScenarioPlayer::Summary() const {
  auto st = stream_->GetStats();
  return RunSummary{stream_->Id(), st.commands, st.acks, st.failures};
}

bool ScenarioPlayer::PlaySteps(const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    bool go_on = std::visit([&](const auto& s) { return Play(s); }, step.body);
    if (!go_on) return false;
  }
  return true;
}

bool ScenarioPlayer::Play(const SendStep& s) {
  gateway::AgentCommand cmd = s.command;
  if (cmd.has_action()) {
    auto* req = cmd.mutable_action()->mutable_request();
    if (s.draw_action_id) req->set_action_id(NextActionId());
    req->set_timestamp(NowMillis());
  }
  since_send_ = log_->Next();  // what the command causes comes after this
  auto seq = stream_->Send(std::move(cmd), s.expect);
  if (!seq) return false;
  switch (stream_->WaitAck(*seq, ack_timeout_)) {
    case CommandStream::AckWait::kAcked:
      return true;
    case CommandStream::AckWait::kEnded:
      return false;
    case CommandStream::AckWait::kTimedOut: {
      stream_->AddFailure();
      Json line = NewLine("error");
      line["seq"] = *seq;
      line["line"] = s.line;
      line["msg"] = "no Ack within " + sim::FormatDuration(ack_timeout_) + "; going on";
      stream_->Emit(line);
      return true;
    }
  }
  return true;
}

bool ScenarioPlayer::Play(const DelayStep& s) { return stream_->Sleep(s.duration); }

bool ScenarioPlayer::Play(const WaitForStep& s) {
  std::string key = std::string(KindText(s.kind)) + "/" + std::to_string(s.thing) + "/" + s.match;
  auto [it, _] = cursors_.try_emplace(key, start_cursor_);
  // With a cursor of 5 and a last send at 8, the search starts at 8. A match at 9 moves the cursor
  // to 10, where the next identical wait begins unless a later send lies further on.
  uint64_t from = std::max(it->second, since_send_);
  Json line = NewLine("waitFor");
  line["thing"] = s.thing;
  line[KindText(s.kind)] = s.match.empty() ? Json() : Json(s.match);
  line["result"] = "waiting";
  stream_->Emit(line);

  auto kind = ObservationKind(s.kind);
  auto match = [&](const Observation& o) {
    return o.kind == kind && o.thing == s.thing && (s.match.empty() || o.name == s.match);
  };
  auto found = log_->WaitFor(from, match, std::chrono::steady_clock::now() + s.timeout,
                             [&] { return stream_->Ended(); });
  // Checked before the result, so even a match is dropped once the stream has ended, and the
  // "waiting" line gets no follow-up.
  if (stream_->Ended()) return false;
  line["time"] = sim::ClockText();
  if (found) {
    it->second = *found + 1;
    line["result"] = "seen";
  } else {
    stream_->AddFailure();
    line["result"] = "timeout";
    line["line"] = s.line;
    line["msg"] = "nothing came within " + sim::FormatDuration(s.timeout) + "; going on";
  }
  stream_->Emit(line);
  return true;
}

bool ScenarioPlayer::Play(const RepeatStep& s) {
  // Zero times means repeat until the stream ends.
  for (int i = 0; s.times == 0 || i < s.times; ++i) {
    if (!PlaySteps(s.steps)) return false;
    // An empty body has no step that could block or notice the end of the stream, so this sleep
    // does both.
    if (s.steps.empty() && !stream_->Sleep(std::chrono::milliseconds(100)))
      return false;  // an empty forever loop
  }
  return true;
}

}  // namespace tarnwell::gatewaysim
