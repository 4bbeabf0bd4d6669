// A program that only waits to be ended: the running-process killer's tests
// copy it under a name of their own and start it.
#include <unistd.h>

int main() {
    for (;;) pause();
}
