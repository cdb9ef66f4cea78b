// The agent process among its neighbours: ending on request at a point of
// its own choosing, and telling a launcher of its directory that it runs.
#ifndef KX_PLATFORM_LINUX_TLINPROCESS_H
#define KX_PLATFORM_LINUX_TLINPROCESS_H

class TLinProcess {
 public:
  // SIGTERM, SIGINT and SIGHUP call onStop instead of ending the process at
  // once, so the program can leave its main loop and end normally, its
  // destructors run and its logs complete. onStop runs in a signal handler:
  // it may only set a flag of type volatile std::sig_atomic_t. Interrupted
  // system calls restart where the system can; the others (sleeps, polls)
  // return early, as after any signal. A signal that the process was started
  // to ignore stays ignored. For single-threaded programs.
  static void CatchStopSignals(void (*onStop)());

  // Holds a shared lock on the directory of the running executable for the
  // rest of the process's life. A launcher in that directory takes the lock
  // exclusively for an installation pass, so no pass runs while this process
  // does; a pass already under way is waited for. False when the directory
  // cannot be locked (the process then runs all the same).
  static bool HoldExecutableDirectory();
};

#endif  // KX_PLATFORM_LINUX_TLINPROCESS_H
