// The run's stop signals (SIGINT, SIGTERM) belong to the thread that runs
// the board: their handler asks the run to end, and a second signal ends the
// program at once. A thread the outputs start takes neither: made while this
// guard blocks them in the thread that makes it, it starts with them blocked
// (threads inherit the mask). Otherwise an idle thread would take the first
// of two signals sent back to back (as timeout(1) sends one, to the program
// and to its process group) at once, and the second, meant to merge with the
// first, would end the program before it wrote its outputs.
#pragma once

#include <csignal>

namespace kx::board {

class StopSignalsBlocked {
public:
    StopSignalsBlocked() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop, &before_);
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t before_{};
};

}  // namespace kx::board
