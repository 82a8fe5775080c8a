// kaltor: multiprocessor hardware validation test.
#include "run/kaltor.h"

int main(int argc, char** argv) { return kaltor_main(argc, argv); }
