// interrupt.h — SIGINT, SIGTERM and SIGHUP as one request to stop a run.
//
// While they are caught, each of the three signals records itself (the
// first one that comes is kept) and makes a pipe readable, so that a loop
// waiting in poll() wakes. A part that must not be cut (the install) holds
// them: they stay pending until it ends, and it asks whether one is waiting
// between its steps. A run that was interrupted ends with 128 + the signal.
#pragma once

namespace dbconvert {

// Installs the handlers (and their pipe); releaseInterrupts puts back the
// dispositions and the signal mask found.
void catchInterrupts();
void releaseInterrupts();

// The first of the three signals that came since catchInterrupts, or 0.
int interruptSignal();

// Readable once a signal came; -1 while they are not caught.
int interruptWakeFd();

// Blocks the three signals; endHold unblocks them, and one that came in
// between reaches its handler there.
void holdInterrupts();
void endHold();

// True when one came, or is waiting while held.
bool interruptRequested();

// In a child about to run a stage: the three signals back to their default
// dispositions and unblocked, as in a program of its own.
void defaultInterruptsInChild();

// 128 + the signal, the exit code of an interrupted run.
int interruptExitCode(int signal);

}  // namespace dbconvert
