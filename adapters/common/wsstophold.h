// A socket wait whose outcome must be known: while a WSStopHold lives on a
// thread, a stop of the server does not end that thread's socket waits (the
// session's time limit, the reply's deadline and the call's bound still do).
// The wait for a mail gateway's answer to the end of a message is one: a
// stop there would leave the run not knowing whether the message went out.
#pragma once

class WSStopHold {
 public:
  WSStopHold();
  ~WSStopHold();
  WSStopHold(const WSStopHold&) = delete;
  WSStopHold& operator=(const WSStopHold&) = delete;

  // Whether a hold lives on this thread.
  static bool Active();

 private:
  bool saved_;
};
