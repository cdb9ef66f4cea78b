// The agent application: reads the two settings files beside the program,
// takes the terminal's serial network interface and the TCP socket
// interface from the device layer, and runs the gateway for as long as the
// process lives, switching it on and off as "agent.ini" says.
#ifndef KX_GATEWAY_AGENT_H
#define KX_GATEWAY_AGENT_H

class TAgentApplication {
 public:
  static TAgentApplication* Instance();  // built on first use

  // "ComPort" of "pinpad.ini"; 0 (none) when the file or the key is missing.
  // A value that is no number or lies outside 0 to 65535 is no key either,
  // and is said once on standard error; nothing is wrapped into 16 bits.
  unsigned short LoadSerialPortNumber();
  // "Enabled" of "agent.ini" is a number other than 0, however large; a
  // missing file or key is off. So is a value that is no number, which is
  // said on standard error, again only after it was read otherwise.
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
