// kaltor: multiprocessor hardware validation test.
#include "kaltor.h"

int main(int argc, char** argv) { return kaltor_main(argc, argv); }
