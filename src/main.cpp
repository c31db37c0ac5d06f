#include <cstdlib>

#include "app/lifecycle.hpp"

int main() {
  int status = app::Run();
  // Background loops may still be running; end without unwinding them.
  std::_Exit(status);
}
