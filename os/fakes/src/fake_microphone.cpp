/*
 * Simulates a microphone in memory. The microphone, its devices and their streams share one State
 * through shared_ptr, so a device or stream keeps working after the FakeMicrophone is gone.
 * Building a stream registers its callbacks in State, start() marks it, and from then on deliver()
 * and fail_streams() call it on the caller's own thread. Destroying the stream takes its entry
 * out. Configured errors are looked up at each call, so a later set_behaviour() also affects
 * devices already handed out.
 */
#include <algorithm>
#include <mutex>
#include <vector>

#include "qel/os/fakes/microphone.hpp"

namespace qel::os {

struct FakeMicrophone::State {
  // Held while a callback runs, as the audio library holds its loop's lock: a stream that is
  // being dropped waits for a block in delivery.
  mutable std::recursive_mutex mutex;
  Behaviour behaviour;
  struct Live {
    // The address of the FakeStream, used only for comparison and never dereferenced.
    void* id;
    bool started = false;
    DataCallback on_data;
    StreamErrorCallback on_error;
  };
  std::vector<Live> streams;
  // These two counters only rise, while the size of `streams` falls when a stream is destroyed.
  // After building two and dropping one, built is 2 and one is open.
  int built = 0;
  int started = 0;
  std::optional<InputConfig> last_config;
};

namespace {

class FakeStream final : public InputStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeMicrophone::State> state) : state_(std::move(state)) {}
  ~FakeStream() override {
    std::lock_guard lock(state_->mutex);
    auto& v = state_->streams;
    v.erase(std::remove_if(v.begin(), v.end(), [this](const auto& s) { return s.id == this; }),
            v.end());
  }
  Result<void> start() override {
    std::lock_guard lock(state_->mutex);
    // A configured error returns before anything changes: the stream stays unstarted and the
    // counter keeps its value.
    if (state_->behaviour.start_error) return fail(*state_->behaviour.start_error);
    for (auto& s : state_->streams) {
      if (s.id == this) s.started = true;
    }
    // Counts successful calls, not streams: starting the same stream twice adds 2.
    ++state_->started;
    return {};
  }

 private:
  std::shared_ptr<FakeMicrophone::State> state_;
};

class FakeDevice final : public InputDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeMicrophone::State> state) : state_(std::move(state)) {}
  Result<InputConfig> default_config() override {
    std::lock_guard lock(state_->mutex);
    if (state_->behaviour.config_error) return fail(*state_->behaviour.config_error);
    return state_->behaviour.config;
  }
  Result<std::unique_ptr<InputStream>> build_stream(const InputConfig& config, DataCallback on_data,
                                                    StreamErrorCallback on_error) override {
    std::lock_guard lock(state_->mutex);
    if (state_->behaviour.build_error) return fail(*state_->behaviour.build_error);
    auto stream = std::make_unique<FakeStream>(state_);
    // The entry can hold the raw address because the object stays in place on the heap when its
    // unique_ptr is converted and moved to the caller, and its destructor removes the entry.
    state_->streams.push_back({stream.get(), false, std::move(on_data), std::move(on_error)});
    ++state_->built;
    state_->last_config = config;
    return std::unique_ptr<InputStream>(std::move(stream));
  }

 private:
  std::shared_ptr<FakeMicrophone::State> state_;
};

}  // namespace

FakeMicrophone::FakeMicrophone() : state_(std::make_shared<State>()) {}
FakeMicrophone::~FakeMicrophone() = default;

Result<std::unique_ptr<InputDevice>> FakeMicrophone::default_input() {
  std::lock_guard lock(state_->mutex);
  switch (state_->behaviour.device) {
    case Device::Absent:
      // No device is a success that holds a null pointer, unlike Unreachable, which is an error;
      // callers have to tell the two apart.
      return std::unique_ptr<InputDevice>();
    case Device::Unreachable:
      return fail("cannot connect to the sound server");
    case Device::Present:
      break;
  }
  return std::unique_ptr<InputDevice>(std::make_unique<FakeDevice>(state_));
}

void FakeMicrophone::set_behaviour(Behaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = std::move(behaviour);
}

// True when at least one callback took the block: with two streams built and one started, one call
// is made and the result is true. The mutex is recursive, so a callback may call streams_open()
// and the like on this thread without deadlock.
bool FakeMicrophone::deliver(const SampleBlock& block) {
  std::lock_guard lock(state_->mutex);
  bool any = false;
  for (auto& s : state_->streams) {
    if (!s.started || !s.on_data) continue;
    s.on_data(block);
    any = true;
  }
  return any;
}

void FakeMicrophone::fail_streams(const std::string& text) {
  std::lock_guard lock(state_->mutex);
  for (auto& s : state_->streams) {
    if (s.started && s.on_error) s.on_error(Error(text));
  }
}

int FakeMicrophone::streams_built() const {
  std::lock_guard lock(state_->mutex);
  return state_->built;
}

int FakeMicrophone::streams_started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

int FakeMicrophone::streams_open() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->streams.size());
}

std::optional<InputConfig> FakeMicrophone::last_stream_config() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_config;
}

}  // namespace qel::os
