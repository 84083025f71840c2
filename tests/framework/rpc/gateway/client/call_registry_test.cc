// The registry of calls in flight, with calls that record what the registry does with them
// instead of going to the gateway (the connection is real, the stub is never used).

#include "framework/rpc/gateway/client/call_registry.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connection_fixture.h"

namespace tarnwell::client::testing {
namespace {

using namespace std::chrono_literals;

class RecordingCall;

// What the registry did with the calls, in order, and the calls it started.
class Journal {
 public:
  void Add(const std::string& what, RecordingCall* started = nullptr) {
    std::lock_guard lk(mtx_);
    entries_.push_back(what);
    if (started) started_.push_back(started);
    cv_.notify_all();
  }
  std::vector<RecordingCall*> Started() {
    std::lock_guard lk(mtx_);
    return started_;
  }
  // Waits until there are n entries; returns them.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lk(mtx_);
    cv_.wait_for(lk, 10s, [&] { return entries_.size() >= n; });
    return entries_;
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
  std::vector<RecordingCall*> started_;
};

class RecordingCall final : public InflightCall {
 public:
  RecordingCall(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  void Start(Stub* /*stub*/) override { journal_.Add("start " + name_, this); }
  void Abandon() override {
    journal_.Add("abandon " + name_);
    Release();
  }

 private:
  const std::string name_;
  Journal& journal_;
};

class CallRegistryTest : public GatewayClientTest {
 protected:
  void SetUp() override {
    GatewayClientTest::SetUp();
    auto dialed = Dial(main_ctx_, gw_->Address(), 10s);
    ASSERT_FALSE(dialed.err) << dialed.err;
    registry_ =
        CallRegistry::New(std::make_shared<const Metadata>(), dialed.value, kReportDeadline);
  }
  void TearDown() override { registry_->Close(); }

  // A call started by the registry completes: unregistered, then released.
  void Complete(RecordingCall* call) {
    registry_->EndCall(call);
    call->Release();
  }

  Journal journal_;
  std::shared_ptr<CallRegistry> registry_;
};

// Relayed values the gateway refused as overloaded start again after the back-off, in the order
// they were first submitted and before every relayed value submitted since; once the run has
// ended there is nothing to retry on.
TEST_F(CallRegistryTest, RetriedRelayedValuesStartFirstInSubmissionOrder) {
  auto* a = new RecordingCall("a", journal_);
  auto* b = new RecordingCall("b", journal_);
  auto* c = new RecordingCall("c", journal_);
  for (auto* call : {a, b, c}) {
    ASSERT_EQ(registry_->Submit(call, CallClass::kRelay, 10), Admission::kAdmitted);
  }
  // Refused in the reverse order.
  auto* c2 = new RecordingCall("c again", journal_);
  auto* a2 = new RecordingCall("a again", journal_);
  ASSERT_TRUE(registry_->Retry(c, c2));
  c->Release();
  ASSERT_TRUE(registry_->Retry(a, a2));
  a->Release();
  auto* d = new RecordingCall("d", journal_);
  ASSERT_EQ(registry_->Submit(d, CallClass::kRelay, 10), Admission::kAdmitted);
  Complete(b);  // a turn freed during the pause starts nothing

  EXPECT_EQ(journal_.WaitFor(6),
            (std::vector<std::string>{"start a", "start b", "start c", "start a again",
                                      "start c again", "start d"}));
  EXPECT_EQ(registry_->CallsInFlight(), 3);
  for (auto* call : {a2, c2, d}) Complete(call);
  EXPECT_EQ(registry_->CallsInFlight(), 0);

  auto* e = new RecordingCall("e", journal_);
  ASSERT_EQ(registry_->Submit(e, CallClass::kRelay, 10), Admission::kAdmitted);
  registry_->End();
  auto* e2 = new RecordingCall("e again", journal_);
  EXPECT_FALSE(registry_->Retry(e, e2));
  e2->Release();
  Complete(e);
}

// Waiting for room: a thread in SubmitRelay gets the room a completed call leaves, a caller that
// must not block gets its cue then, and the end of the run ends every wait and cues the others.
TEST_F(CallRegistryTest, RoomEndsTheWaitsAndCuesTheCallersThatDoNotBlock) {
  const int relay_calls = kMaxCallsInFlight - kExchangeReserveCalls;
  for (int i = 0; i < relay_calls; ++i) {
    ASSERT_EQ(registry_->Submit(new RecordingCall("fill", journal_), CallClass::kRelay, 1),
              Admission::kAdmitted);
  }
  auto* late = new RecordingCall("late", journal_);
  std::promise<void> cue;
  EXPECT_EQ(registry_->TrySubmitRelay(late, 1, [&] { cue.set_value(); }), Admission::kBusy);
  auto* first = new RecordingCall("first", journal_);
  Admission first_outcome = Admission::kBusy;
  std::thread waiter(
      [&] { first_outcome = registry_->SubmitRelay(first, 1, Context::Background()); });
  // Room for one: it goes to the waiting thread (or to it as it arrives), and the cue comes.
  Complete(journal_.Started().front());
  ASSERT_EQ(cue.get_future().wait_for(10s), std::future_status::ready);
  waiter.join();
  EXPECT_EQ(first_outcome, Admission::kAdmitted);
  EXPECT_EQ(registry_->CallsInFlight(), relay_calls);

  // Full again: the end of the run ends the next wait and cues the caller that does not block.
  std::promise<void> end_cue;
  EXPECT_EQ(registry_->TrySubmitRelay(late, 1, [&] { end_cue.set_value(); }), Admission::kBusy);
  auto* second = new RecordingCall("second", journal_);
  Admission second_outcome = Admission::kBusy;
  waiter = std::thread(
      [&] { second_outcome = registry_->SubmitRelay(second, 1, Context::Background()); });
  registry_->End();
  waiter.join();
  EXPECT_EQ(second_outcome, Admission::kEnded);
  ASSERT_EQ(end_cue.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(registry_->TrySubmitRelay(late, 1, [] {}), Admission::kEnded);
  second->Release();
  late->Release();
  // The started calls were cancelled: they complete (the waiting ones were abandoned).
  const auto started = journal_.Started();
  for (std::size_t i = 1; i < started.size(); ++i) Complete(started[i]);
  EXPECT_EQ(registry_->CallsInFlight(), 0);
}

}  // namespace
}  // namespace tarnwell::client::testing
