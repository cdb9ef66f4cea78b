// link_soak: the built agent on a noisy line for as long as asked. The
// terminal simulator damages line bytes both ways in bursts, loses some of
// its ACKs, resends a frame whose ACK it missed and starts afresh after
// giving up; now and then it stalls. Meanwhile sessions of one connection
// (an upload through an echo server, a download from a source, by turns)
// follow each other: a session lasts until the link drops it or it ends,
// then the next one is called. It checks that the link never stays dead (after every end of
// traffic a call gets its result), that every stream, either way, is an
// exact prefix of what was sent, and that the agent's memory and
// descriptors stay flat. Prints one line of key=value figures; exit 0 when
// every check held.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/AgentHarness.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"
#include "sim/ToolArgs.h"

namespace {

using namespace termsim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSetup = 3;

constexpr uint32_t kLoopback = Ipv4(127, 0, 0, 1);
constexpr Millis kCallWait = 5s;           // one call's wait for its result
constexpr Millis kDeadAfter = 30s;         // no working call for this long: the link is dead
constexpr Millis kQuietEnd = 8s;           // a session that moves nothing for this long is over
constexpr Millis kStep = 50ms;
// Upload bytes handed to the simulator whenever it has sent all before: a
// few frames, so a session that lasts a second or two still sees its echo.
constexpr size_t kUploadChunk = 1000;
constexpr uint64_t kSourceBytes = 1 << 20; // what the source sends each connection
constexpr uint64_t kStreamSpacing = 1000003;  // where in Pattern() each upload starts

const char cUsage[] =
    "usage: link_soak --agent PATH [--seconds N] [--stall-every SECONDS] [--stall-ms MS]\n"
    "                 [--damaged PERMILLE] [--lost-acks PERMILLE] [--seed N] [--rss-growth-kib N] [--verbose]\n"
    "defaults: 600 s, a 3000 ms stall every 60 s, 5 per mille of line bytes damaged (bursts of\n"
    "1 to 15), 10 per mille of the terminal's ACKs lost, seed 1, 4096 KiB of resident growth allowed\n"
    "(0: not checked). --verbose: a line for every session on stderr.\n";

struct Args {
  std::string agent;
  uint64_t seconds = 600;
  uint64_t stallEvery = 60;
  uint64_t stallMs = 3000;
  uint64_t damagedPerMille = 5;
  uint64_t lostAcksPerMille = 10;
  uint64_t seed = 1;
  uint64_t rssGrowthKiB = 4096;
  bool verbose = false;
};

bool ParseArgs(int argc, char** argv, Args& args) {
  const std::map<std::string, uint64_t*> numbers = {
      {"--seconds", &args.seconds},        {"--stall-every", &args.stallEvery}, {"--stall-ms", &args.stallMs},
      {"--damaged", &args.damagedPerMille}, {"--lost-acks", &args.lostAcksPerMille}, {"--seed", &args.seed},
      {"--rss-growth-kib", &args.rssGrowthKiB}};
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--verbose") {
      args.verbose = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    const auto number = numbers.find(name);
    if (name == "--agent") {
      args.agent = value;
    } else if (number == numbers.end() || !ParseNumber(value, *number->second)) {
      return false;
    }
  }
  return !args.agent.empty() && args.seconds > 0 && args.stallEvery > 0 && args.seed <= UINT32_MAX;
}

// What one socket id of the terminal has carried, and what it should have.
struct Stream {
  bool upload = false;     // echo: the terminal's bytes come back; else a download
  uint64_t sent = 0;       // upload bytes handed to the simulator
  uint64_t received = 0;   // data bytes the terminal has got, all checked
};

uint64_t UploadStart(uint32_t socketId) { return uint64_t{socketId} * kStreamSpacing; }

class Soak {
 public:
  explicit Soak(const Args& args) : args(args) {}

  int Run() {
    HarnessOptions options;
    options.agentPath = args.agent;
    harness = std::make_unique<AgentHarness>(options);
    if (!echo.Ok() || !source.Ok() || !harness->Start()) {
      std::fprintf(stderr, "link_soak: setup failed: %s\n", harness->LastError().c_str());
      return kExitSetup;
    }
    sim = std::make_unique<TerminalSim>(harness->MasterFd());
    if (!sim->WaitReset(10s)) return Fail("no reset frame from the agent");
    // The agent's own footprint, before any connection: the end must match.
    fdsAtStart = harness->OpenDescriptors().value_or(0);

    SimOptions noisy;
    noisy.resendOnAckTimeout = true;
    noisy.restartAfterGivingUp = true;
    noisy.damagedShare = static_cast<double>(args.damagedPerMille) / 1000;
    noisy.lostAckShare = static_cast<double>(args.lostAcksPerMille) / 1000;
    noisy.noiseSeed = static_cast<uint32_t>(args.seed);
    sim = std::make_unique<TerminalSim>(harness->MasterFd(), noisy);

    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(args.seconds);
    auto nextStall = start + std::chrono::seconds(args.stallEvery);
    trafficEnded = start;
    while (Clock::now() < end) {
      if (Clock::now() >= nextStall) {
        sim->GoSilent(Millis(args.stallMs));
        ++stalls;
        nextStall += std::chrono::seconds(args.stallEvery);
      }
      if (!inSession) {
        StartSession();
      } else {
        RunSession();
      }
      DrainAndCheck();
      noisyStats = sim->Stats();
      const Clock::duration withoutCall = inSession ? Clock::duration{} : Clock::now() - trafficEnded;
      longestWithoutCall = std::max(longestWithoutCall, withoutCall);
      if (withoutCall > kDeadAfter) return Fail("no call answered for 30 s: the link is dead");
      if (Clock::now() - start > std::chrono::seconds(args.seconds) / 4 && !rssAtQuarter) {
        rssAtQuarter = harness->ResidentKiB();
      }
      if (!harness->IsRunning()) return Fail("the agent ended");
    }
    return Finish();
  }

 private:
  int Fail(const std::string& what) {
    std::fprintf(stderr, "link_soak: %s\n", what.c_str());
    Print();
    return kExitFailed;
  }

  // A session is one connection, an upload through the echo server and a
  // download from the source by turns. A call that goes unanswered (the link
  // may have dropped it) is tried again under a new id next round.
  void StartSession() {
    const uint32_t id = nextId++;
    const bool upload = sessions % 2 == 0;
    streams[id].upload = upload;
    sim->Call(id, kLoopback, upload ? echo.Port() : source.Port());
    ++callsMade;
    if (sim->WaitCallResult(id, kCallWait) != 0u) {
      ++callsUnanswered;
      sim->Close(id);
      return;
    }
    lastProgress = Clock::now();
    sessionStart = lastProgress;
    session = id;
    agentStarts = sim->Stats().linkStarts;
    ownStarts = sim->Stats().ownRestarts;
    inSession = true;
    ++sessions;
  }

  void RunSession() {
    const SimStats stats = sim->Stats();
    Stream& stream = streams[session];
    if (stream.upload && sim->WaitSendIdle(0ms)) {
      sim->SendData(session, Pattern(UploadStart(session) + stream.sent, kUploadChunk));
      stream.sent += kUploadChunk;
    }
    std::this_thread::sleep_for(kStep);
    // The session is over when either side started afresh, the connection
    // ended, or nothing moved for a while.
    const bool restarted = stats.linkStarts != agentStarts || stats.ownRestarts != ownStarts;
    const bool closed = sim->WaitClosed(session, 0ms);
    const bool quiet = Clock::now() - lastProgress > kQuietEnd;
    if (!restarted && !closed && !quiet) return;
    sim->Close(session);  // the link may have dropped it already
    inSession = false;
    trafficEnded = Clock::now();  // the next call must come
    endsByRestart += restarted;
    endsByClose += closed && !restarted;
    endsByQuiet += quiet && !restarted && !closed;
    if (args.verbose) {
      std::fprintf(stderr, "session %u (%s): sent %llu, got %llu, %s after %lld ms\n", session,
                   stream.upload ? "upload" : "download", static_cast<unsigned long long>(stream.sent),
                   static_cast<unsigned long long>(stream.received),
                   restarted ? "restart" : closed ? "closed" : "quiet",
                   static_cast<long long>(std::chrono::duration_cast<Millis>(Clock::now() - sessionStart).count()));
    }
  }

  // Every data byte the terminal got, for any socket id ever used: the next
  // bytes of what was sent on it.
  void DrainAndCheck() {
    for (const uint32_t id : sim->DataSocketIds()) {
      const Bytes got = sim->TakeData(id);
      Stream& stream = streams[id];
      const uint64_t from = stream.upload ? UploadStart(id) + stream.received : stream.received;
      if (got != Pattern(from, got.size()) || (stream.upload && stream.received + got.size() > stream.sent)) {
        ++badStreams;
        std::fprintf(stderr, "link_soak: socket %u: %zu bytes after %llu are not what was sent\n", id, got.size(),
                     static_cast<unsigned long long>(stream.received));
      }
      stream.received += got.size();
      (stream.upload ? bytesUp : bytesDown) += got.size();
      lastProgress = Clock::now();
    }
  }

  // The echo server's connections: each an exact prefix of one upload.
  void CheckServerSide() {
    for (size_t c = 0; c < echo.Accepted(); ++c) {
      const Bytes got = echo.Received(c);
      if (got.empty()) continue;
      const bool known = std::any_of(streams.begin(), streams.end(), [&](const auto& entry) {
        return entry.second.upload && got.size() <= entry.second.sent &&
               got == Pattern(UploadStart(entry.first), got.size());
      });
      if (!known) {
        ++badStreams;
        std::fprintf(stderr, "link_soak: echo connection %zu: %zu bytes are no prefix of an upload\n", c, got.size());
      }
    }
  }

  // A quiet terminal ends it: the link must serve a call, and once the
  // terminal has reset, the agent must hold what it held at the start.
  int Finish() {
    rssAtEnd = harness->ResidentKiB();
    noisyStats = sim->Stats();
    sim = std::make_unique<TerminalSim>(harness->MasterFd());
    // Two ENDs first: a frame the noisy terminal left half written ends, and
    // the reset frame after them is read whole either way.
    sim->WriteRaw({kSlipEnd, kSlipEnd});
    sim->Reset();
    bool answered = false;
    const auto until = Clock::now() + kDeadAfter;
    while (!answered && Clock::now() < until) {
      const uint32_t id = nextId++;
      sim->Call(id, kLoopback, echo.Port());
      answered = sim->WaitCallResult(id, kCallWait) == 0u;
    }
    sim->Reset();
    sim->WaitSendIdle(10s);
    const bool fdsBack = Eventually([&] { return harness->OpenDescriptors().value_or(0) == fdsAtStart; }, 10s);
    fdsAtEnd = harness->OpenDescriptors().value_or(0);
    CheckServerSide();
    if (!answered) return Fail("the final call went unanswered");
    if (!fdsBack) return Fail("descriptors did not come back to their number at the start");
    if (badStreams > 0) return Fail("streams that are no prefix of what was sent");
    if (args.rssGrowthKiB > 0 && rssAtQuarter && rssAtEnd && *rssAtEnd > *rssAtQuarter + args.rssGrowthKiB) {
      return Fail("resident memory grew");
    }
    if (noisyStats.repeatedSeq > 0) return Fail("the agent sent a frame twice");
    Print();
    return kExitOk;
  }

  void Print() const {
    const auto kib = [](const std::optional<uint64_t>& value) { return static_cast<long long>(value.value_or(0)); };
    std::printf(
        "seconds=%llu sessions=%llu calls=%llu unanswered_calls=%llu ends_restart=%llu ends_closed=%llu "
        "ends_quiet=%llu stalls=%llu longest_without_call_ms=%lld bytes_up=%llu bytes_down=%llu bad_streams=%llu "
        "rss_quarter_kib=%lld rss_end_kib=%lld fds_start=%zu fds_end=%zu\n",
        static_cast<unsigned long long>(args.seconds), static_cast<unsigned long long>(sessions),
        static_cast<unsigned long long>(callsMade), static_cast<unsigned long long>(callsUnanswered),
        static_cast<unsigned long long>(endsByRestart), static_cast<unsigned long long>(endsByClose),
        static_cast<unsigned long long>(endsByQuiet), static_cast<unsigned long long>(stalls),
        static_cast<long long>(std::chrono::duration_cast<Millis>(longestWithoutCall).count()),
        static_cast<unsigned long long>(bytesUp), static_cast<unsigned long long>(bytesDown),
        static_cast<unsigned long long>(badStreams), kib(rssAtQuarter), kib(rssAtEnd), fdsAtStart, fdsAtEnd);
    std::printf("noisy_terminal: damaged_bytes=%llu lost_acks=%llu damaged_answers=%llu timeout_resends=%llu "
                "own_restarts=%llu agent_restarts_seen=%llu\n",
                static_cast<unsigned long long>(noisyStats.damagedBytes),
                static_cast<unsigned long long>(noisyStats.lostAcks),
                static_cast<unsigned long long>(noisyStats.damagedAnswers),
                static_cast<unsigned long long>(noisyStats.timeoutResends),
                static_cast<unsigned long long>(noisyStats.ownRestarts),
                static_cast<unsigned long long>(noisyStats.linkStarts));
  }

  const Args args;
  LoopbackServer echo{{ServerMode::kEcho}};
  LoopbackServer source{{ServerMode::kSource, kSourceBytes}};
  std::unique_ptr<AgentHarness> harness;  // declared before the simulator, which stops first
  std::unique_ptr<TerminalSim> sim;
  SimStats noisyStats;

  std::map<uint32_t, Stream> streams;
  uint32_t nextId = 1;
  bool inSession = false;
  uint32_t session = 0;  // its socket id
  uint64_t agentStarts = 0;
  uint64_t ownStarts = 0;
  Clock::time_point trafficEnded;  // the last session's end (or the start), while no session runs
  Clock::time_point lastProgress;  // the last data the terminal got
  Clock::time_point sessionStart;
  Clock::duration longestWithoutCall{};

  uint64_t sessions = 0, callsMade = 0, callsUnanswered = 0;
  uint64_t endsByRestart = 0, endsByClose = 0, endsByQuiet = 0, stalls = 0;
  uint64_t bytesUp = 0, bytesDown = 0, badStreams = 0;
  std::optional<uint64_t> rssAtQuarter, rssAtEnd;
  size_t fdsAtStart = 0, fdsAtEnd = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) {
    std::fputs(cUsage, stderr);
    return kExitUsage;
  }
  return Soak(args).Run();
}
