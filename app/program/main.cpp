#include "app/program/AppProgram.h"

int main(int argc, char** argv) {
    return qm::app::AppProgram::run(argc, argv);
}
