// The agent application: reads the two settings files beside the program,
// takes the terminal's serial network interface and the TCP socket
// interface from the device layer, and runs the gateway for as long as the
// process lives, switching it on and off as "agent.ini" says.
#ifndef KX_GATEWAY_AGENT_H
#define KX_GATEWAY_AGENT_H

class TAgentApplication {
 public:
  static TAgentApplication* Instance();  // built on first use

  // "ComPort" of "pinpad.ini" (default 0), cut to 16 bits.
  unsigned short LoadSerialPortNumber();
  // "Enabled" of "agent.ini" is not 0; a missing file or key is off.
  bool IsEnabled();
  // True once a key was seen or a stop was requested; asks the keyboard
  // only when checkKey is set.
  bool IsStopped(bool checkKey);
  // The main loop; returns at once without a COM port or its devices, and
  // otherwise only when IsStopped(checkKey) becomes true. A serving period
  // ends when "Enabled" reads 0 or the serial line fails; after a pause the
  // port is opened anew while the gateway is enabled.
  void Run(bool checkKey);
  // Asks the main loop to end: serving stops after the step under way, both
  // interfaces are closed, and Run returns without the pause. Safe to call
  // from a signal handler.
  static void RequestStop();

  TAgentApplication(TAgentApplication const&) = delete;
  TAgentApplication& operator=(TAgentApplication const&) = delete;

 private:
  TAgentApplication();

  bool stopped;
  unsigned short comPort;  // 0: no terminal line configured
};

#endif  // KX_GATEWAY_AGENT_H
