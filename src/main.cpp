#include "app/modes.hpp"

int main(int argc, char** argv) { return quelt_lib::main_body(argc, argv); }
