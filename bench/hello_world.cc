// The baseline for the relay's start: the smallest C++ program, linked as any program is.
#include <iostream>

int main() {
  std::cout << "hello, world\n";
  return 0;
}
