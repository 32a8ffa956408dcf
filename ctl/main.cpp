// zarnexctl: scripts and people drive zarnexd from a shell.
#include <iostream>

#include "ctl/Ctl.h"

int main(int argc, char** argv)
{
    return ctl::runCtl(argc, argv, std::cin, std::cout, std::cerr);
}
