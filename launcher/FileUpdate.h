// Installation of a program's update file ("NAME.new") over the program, keeping the replaced program as
// "NAME.old", and the start of a program that the launcher waits for. Names are relative to the working directory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

extern const char* const cNew;  // ".new": suffix of a program's update file
extern const char* const cOld;  // ".old": suffix of a program's backup file
extern const char* const cBad;  // ".bad": suffix of an update that was installed and then refused

// A trouble of one program's installation, said on standard error when it is met, and again only when it changes
// or comes back after it had gone: the passes in between that meet the same trouble say nothing.
class TRemark {
 public:
  // Writes line (without its newline) unless it is the one said last.
  void Say(const std::string& line);
  // The trouble is over: the next one is said even when it is the same again.
  void Clear() { mLast.clear(); }

 private:
  std::string mLast;  // the line said last; empty while there is no trouble
};

// Stop signals: SIGTERM, SIGINT and SIGHUP (those the launcher was not started to ignore) end the launcher only
// between its steps, and only after the program it started has ended. HoldStopSignals, called once at the start, holds them back (with SIGCHLD);
// a program started later starts with the signal mask the launcher had.
void HoldStopSignals();
// The stop signal that has arrived (the first one; it stays), waiting at most msec for one; 0 for none.
int WaitForStopSignal(uint32_t msec);
// Ends the launcher as the signal would have: by the signal's default action.
[[noreturn]] void EndBySignal(int signal);

// Starts "./NAME" as a child process with the given argument vector (argv[0] included, passed unchanged), the
// launcher's environment and working directory, and blocks until it ends. Returns its wait status.
// Ends the launcher itself: with "File NAME not found" and status 1 when NAME cannot be opened for reading, with
// "fork() failed" and status 2 when no child can be made. A child whose execv fails ends with status 3; then
// *startError (when given) receives the errno of that execv, and otherwise 0: the program ran, however it ended.
// The child ends (SIGTERM) when the launcher does, however the launcher ends. A stop signal that arrives
// meanwhile is passed on to the child, and the wait goes on until it ends (see WaitForStopSignal).
int LaunchAndWaitForReturn(const char* name, char* const* argv, int* startError = nullptr);

// Length in bytes of an open stream, which is left positioned at its start; -1 when it cannot be told.
int64_t FileLength(FILE* stream);

// Replaces target with a copy of source. The copy is written beside the target, given the target's mode and owner
// (a new target gets the mode of any new file), synced and renamed over it, so the target is either left as it
// was or replaced whole. A source that is missing, empty or not a regular file copies nothing.
// Returns true when the target now holds the source's bytes.
bool CopyFile(const char* source, const char* target);

// CopyFile, except that the backup gets the program's mode (a backup that is copied back must still run).
bool BackUpFile(const char* program, const char* backup);

// Removes what copies to NAME, NAME.old and NAME.bad left when the launcher was killed part way: files named
// like their temporary files (NAME.tmpXXXXXX, NAME.old.tmpXXXXXX, NAME.bad.tmpXXXXXX). Run only while no other
// launcher installs here.
void RemoveStaleCopies(const char* name);

// True when candidate is to be installed over current: both are non-empty regular files that can be read, and
// their lengths or contents differ. Anything else, a read error included, answers false.
bool AreFilesDifferent(const char* current, const char* candidate);

// Installs NAME.new over NAME when they differ, after saving NAME as NAME.old (with NAME's mode) unless NAME.old
// holds it already. An update equal to NAME.bad, one that was refused already (RefuseInstalledProgram), is not
// installed again. Stale temporary files of earlier copies are removed first (RemoveStaleCopies). The update file
// is never removed, so later calls install nothing until it changes. True when NAME was replaced.
// What keeps an update from being installed is said through remark, with the system's reason: an update that
// exists but cannot be read ("Cannot read NAME.new (REASON): it is not installed"), a backup or a program that
// cannot be written ("Cannot write NAME.old (REASON): NAME.new is not installed", the same with NAME). NAME is
// then left as it was; the next call tries again. A call that meets no trouble clears remark.
bool UpdateExeFile(const char* name, TRemark& remark);

// Takes back NAME, just installed from NAME.new and refused (why: the reason for the message, such as "it cannot
// be started (Exec format error)"): keeps it as NAME.bad (with its mode), copies NAME.old back over NAME and says
// on standard error which file was refused and why. True when NAME.old is back in place.
bool RefuseInstalledProgram(const char* name, const std::string& why);
