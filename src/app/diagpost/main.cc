#include "app/diagpost/diagpost.h"
#include "base/process_signals.h"

int main(int argc, char** argv) {
  // First, before curl starts a resolver thread: a closed pipe or socket is an error of
  // its write (EPIPE), not the end of the program.
  hubwarden::SetProcessSignals();
  return hubwarden::diagpost::Main(argc, argv);
}
