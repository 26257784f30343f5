// The TOLVA program.

#include "app/program.h"

int main(int argc, char** argv) {
  return tolva::RunTolva(argc, argv);
}
