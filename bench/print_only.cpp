// A C++ program that only prints its version: the floor of any C++ tool's
// start.
#include <iostream>

int main()
{
    std::cout << "print-only 1.0\n";
    return 0;
}
