// Process entry of the Fenwo desktop program.
#include "src/lib/run.hpp"

int main() {
    fenwo::run();
    return 0;
}
