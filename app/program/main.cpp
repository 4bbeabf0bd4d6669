/*
 * Passes the command line straight to the program's shared entry.
 */
#include "app/program/AppProgram.h"

int main(int argc, char** argv) {
    qm::app::AppProgram::run(argc, argv);
}
