// The signals that ask a program to stop (SIGINT, SIGTERM, SIGHUP), turned
// into a flag that its main loop looks at.
#ifndef DODORUZAVE_LIB_PLATFORM_STOP_SIGNAL_H_
#define DODORUZAVE_LIB_PLATFORM_STOP_SIGNAL_H_

// Installs the handlers, process-wide, without SA_RESTART so a blocked wait
// returns early; SIGPIPE is ignored, so a write to a peer that went away
// fails instead of ending the program. Called once by the main thread.
void StopSignalsInstall();

// The number of the first stop signal received, 0 while there was none.
// Any thread.
int StopSignalReceived();

// Forgets a received signal (for tests).
void StopSignalClear();

#endif  // DODORUZAVE_LIB_PLATFORM_STOP_SIGNAL_H_
