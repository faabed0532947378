// The quorvel executable: hands the command line to the core.
#include <string>
#include <vector>

#include "main/app_main.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return qv::startup::app_main(args);
}
