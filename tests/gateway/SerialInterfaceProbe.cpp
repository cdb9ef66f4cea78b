// Test helper: the serial network interface of COM port 9 as a program gets
// it from the device factory, over a real serial line: "ttyS99" in the
// working directory is linked to a pseudo-terminal whose other side the
// terminal simulator plays, and the network side is real loopback TCP. It
// runs the client role (Open, Call, data both ways, the close request), the
// service mode (a call of the terminal relayed to an echo server) and Open
// with the terminal silent, and writes what it saw, one line per check,
// into "report.txt". Exit status 0 when the report was written.
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "agent/TLinDeviceDebugLayer.h"
#include "gateway/TSerialNetworkInterface.h"
#include "platform/IConnection.h"
#include "platform/linux/TLinSystem.h"
#include "sim/LoopbackServer.h"
#include "sim/TerminalSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using termsim::Millis;
constexpr Millis kWait{3000};

// Calls step() until done() or kWait has passed.
template <class Step, class Done>
bool Until(Step step, Done done) {
  const auto deadline = Clock::now() + kWait;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    step();
  }
  return true;
}

std::string Text(const termsim::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

void ClientRole(TSerialNetworkInterface& serial, termsim::TerminalSim& sim, std::ofstream& report) {
  report << "Open: " << serial.Open().Code() << "\n";
  IConnection* call = nullptr;
  report << "Call: " << serial.Call(TNetworkHostParam(0x0A000005, 443, false, nullptr, nullptr), &call).Code()
         << "\n";
  if (call == nullptr) return;
  const auto request = sim.WaitPacket(termsim::kCallRequest, 1, kWait);
  report << "terminal asked: "
         << (request ? std::to_string(request->ip) + ":" + std::to_string(request->port) : "nothing") << "\n";
  sim.SendPacket(termsim::Packet::CallResult(1, 0));
  report << "connected: " << (Until([] {}, [&] { return call->GetState() == CONN_CONNECTED; }) ? "yes" : "no")
         << "\n";
  const unsigned char ping[] = {'p', 'i', 'n', 'g'};
  report << "Send: " << call->Send(ping, 4) << "\n";
  report << "terminal got: " << (sim.WaitData(1, 4, kWait) ? Text(sim.TakeData(1)) : "nothing") << "\n";
  sim.SendPacket(termsim::Packet::DataIn(1, {'p', 'o', 'n', 'g'}));
  std::string reply;
  Until([] {},
        [&] {
          unsigned char buffer[16];
          const int n = call->Receive(buffer, sizeof buffer);
          if (n > 0) reply.append(buffer, buffer + n);
          return reply.size() >= 4 || n < 0;
        });
  report << "Receive: " << reply << "\n";
  delete call;
  report << "close request: " << (sim.WaitPacket(termsim::kCloseRequest, 1, kWait) ? "yes" : "no") << "\n";
  serial.Close();
  report << "state after Close: " << serial.GetCurrentState() << "\n";
}

void ServiceMode(TSerialNetworkInterface& serial, termsim::TerminalSim& sim, std::ofstream& report) {
  termsim::LoopbackServer echo(termsim::LoopbackServer::Options{});
  report << "OpenAsService: " << serial.OpenAsService().Code() << "\n";
  sim.Call(7, 0x7F000001, echo.Port());
  std::optional<uint32_t> result;
  Until([&] { serial.RunOneStep(); }, [&] { return (result = sim.WaitCallResult(7, Millis(0))).has_value(); });
  report << "call result: " << (result ? std::to_string(*result) : "none") << "\n";
  sim.SendData(7, {'h', 'e', 'l', 'l', 'o'});
  Until([&] { serial.RunOneStep(); }, [&] { return sim.DataTotal(7) >= 5; });
  report << "echoed: " << Text(sim.TakeData(7)) << "\n";
  serial.Close();
  report << "echo server saw the close: " << (echo.WaitPeerClosed(0, kWait) ? "yes" : "no") << "\n";
}

void SilentTerminal(TSerialNetworkInterface& serial, termsim::TerminalSim& sim, std::ofstream& report) {
  sim.SetAnswering(false);
  const auto start = Clock::now();
  const unsigned long code = serial.Open().Code();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  report << "silent Open: " << code << " after " << (waited >= 2950 && waited < 4500 ? "about 3 s" : std::to_string(waited) + " ms") << "\n";
  report << "state: " << serial.GetCurrentState() << "\n";
}

}  // namespace

int main() {
  TLinSystem::SetDeviceLayerFactory(TLinDeviceDebugLayer::Make);
  int master = -1;
  int slave = -1;  // kept open, so the line never hangs up between stacks
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0 || ::symlink(name, "ttyS99") != 0) return 1;
  std::ofstream report("report.txt");
  {
    termsim::TerminalSim sim(master);
    auto* serial = dynamic_cast<TSerialNetworkInterface*>(ISystem::Instance()->GetDeviceLayer()->GetDevice(DEVICE_USB, 9));
    report << "device 15 of COM port 9: " << (serial != nullptr ? "serial" : "none") << "\n";
    if (serial != nullptr) {
      ClientRole(*serial, sim, report);
      ServiceMode(*serial, sim, report);
      SilentTerminal(*serial, sim, report);
    }
  }
  ::close(master);
  ::close(slave);
  return report ? 0 : 2;
}
